package main

import (
	"runtime/debug"
	"runtime/metrics"
	"sync"
	"time"
)

// Memory taken for a burst (a flood of thousands of streams at once) goes back to the
// system soon after the burst. Left to itself the runtime keeps it until its next
// collection, which a node that has gone quiet runs only two minutes later (the forced
// one), with a collection goal still sized for the burst until then.
//
// So a watcher looks at the heap every releaseLook: once no collection has run for
// releaseQuiet looks in a row and the heap holds at least releaseSlack more than its
// floor, it collects and returns the free pages at once. The floor is the least the heap
// has held since the last release, counting from the first look after it (what the heap
// holds once collected and given back). What was live at the last collection is no
// guide: that collection may have run in the middle of the burst. A node that allocates
// steadily collects on its own and never meets the rule; after a release the heap has
// to grow by releaseSlack again before the next one.

const (
	releaseLook  = 10 * time.Second
	releaseQuiet = 3
	releaseSlack = 16 << 20
)

var startRelease sync.Once

// watchHeap starts the watcher once per process; hosts call it as they are made.
func watchHeap() {
	startRelease.Do(func() { go releaseAfterBursts(readHeap, debug.FreeOSMemory, time.Tick(releaseLook)) })
}

// heapSample is what the watcher reads at each look.
type heapSample struct {
	cycles uint64 // collections so far
	held   uint64 // bytes the heap holds from the system: objects (live or not), unused and free
}

var heapMetrics = []string{
	"/gc/cycles/total:gc-cycles",
	"/memory/classes/heap/objects:bytes",
	"/memory/classes/heap/unused:bytes",
	"/memory/classes/heap/free:bytes",
}

func readHeap() heapSample {
	s := make([]metrics.Sample, len(heapMetrics))
	for i, name := range heapMetrics {
		s[i].Name = name
	}
	metrics.Read(s)
	v := func(i int) uint64 {
		if s[i].Value.Kind() != metrics.KindUint64 {
			return 0
		}
		return s[i].Value.Uint64()
	}
	return heapSample{cycles: v(0), held: v(1) + v(2) + v(3)}
}

// releaseAfterBursts reads the heap at once (the floor before any burst) and then at
// every tick, and calls release when the rule says.
func releaseAfterBursts(read func() heapSample, release func(), ticks <-chan time.Time) {
	var w heapWatch
	w.due(read())
	for range ticks {
		if w.due(read()) {
			release()
		}
	}
}

// heapWatch counts the looks since the last collection and keeps the heap's floor.
type heapWatch struct {
	cycles   uint64
	quiet    int
	floor    uint64
	released bool
}

// due takes one look and tells whether a release is due now.
func (w *heapWatch) due(s heapSample) bool {
	if w.released || w.floor == 0 || s.held < w.floor {
		w.floor, w.released = s.held, false
	}
	if s.cycles != w.cycles {
		w.cycles, w.quiet = s.cycles, 0
		return false
	}
	w.quiet++
	if w.quiet < releaseQuiet || s.held < w.floor+releaseSlack {
		return false
	}
	w.quiet, w.released = 0, true
	return true
}
