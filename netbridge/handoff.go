package main

import (
	"runtime"
	"sync/atomic"
	"time"
)

// A goroutine started from a C++ thread waits until a sleeping Go thread wakes to take it
// up: the C++ thread holds no processor once its call returns. That wake is most of what
// a request made from C++ costs beyond the same request made in Go. So the goroutine that
// has just finished an exchange for a waiting caller stays on for a short spell, yielding
// its processor between looks, and runs the next exchange handed to it itself.
//
// One place and one waiting goroutine at a time. A goroutine that stops waiting first
// stops being counted and then looks at the place once more; one that hands a job over
// looks at the count after putting the job in place and takes the job back when nobody
// is counted. So every job handed over runs exactly once, without delay.

// hotSpell is how long a goroutine waits for the next exchange after finishing one. A
// caller that is waiting on replies usually asks again within a few microseconds of its
// last one; longer gaps find nobody and start a goroutine as before.
const hotSpell = 100 * time.Microsecond

type handoff struct {
	slot    atomic.Pointer[func()]
	waiting atomic.Int32 // goroutines counted as looking at the slot
	spell   atomic.Int64 // nanoseconds of the wait; 0 for hotSpell (the tests change it)
	started atomic.Int64 // goroutines started for jobs, for the tests
}

var exchanges handoff

// run runs job on a goroutine of its own: on the one waiting for work when there is one,
// else on a new one. With hot the caller waits for the job, and the goroutine waits for
// the next hot job for a spell afterwards.
func (h *handoff) run(job func(), hot bool) {
	if hot && h.waiting.Load() > 0 {
		j := &job
		if h.slot.CompareAndSwap(nil, j) {
			if h.waiting.Load() > 0 || !h.slot.CompareAndSwap(j, nil) {
				return
			}
		}
	}
	h.started.Add(1)
	go h.work(job, hot)
}

func (h *handoff) work(job func(), hot bool) {
	for job != nil {
		job()
		if !hot {
			return
		}
		job = h.await()
	}
}

// await waits up to the spell for a job in the slot; nil when none came.
func (h *handoff) await() func() {
	leave := func() func() {
		h.waiting.Add(-1)
		if j := h.slot.Swap(nil); j != nil {
			return *j
		}
		return nil
	}
	if h.waiting.Add(1) > 1 {
		return leave() // another goroutine waits already
	}
	spell := time.Duration(h.spell.Load())
	if spell == 0 {
		spell = hotSpell
	}
	until := time.Now().Add(spell)
	for {
		if h.slot.Load() != nil {
			if j := leave(); j != nil {
				return j
			}
			h.waiting.Add(1) // taken back by its poster: wait on
		}
		if time.Now().After(until) {
			return leave()
		}
		runtime.Gosched()
	}
}
