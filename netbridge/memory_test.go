package main

import (
	"testing"
	"time"
)

func TestHeapWatchReleasesAQuietHeapThatGrewWellAboveItsFloor(t *testing.T) {
	const mb = 1 << 20
	look := func(cycle, held uint64) heapSample { return heapSample{cycles: cycle, held: held * mb} }
	cases := []struct {
		name  string
		looks []heapSample
		want  []bool
	}{
		{"a collection at every look never releases",
			[]heapSample{look(1, 4), look(2, 40), look(3, 60), look(4, 60), look(5, 60)},
			[]bool{false, false, false, false, false}},
		{"quiet after a burst: released on the third quiet look, once",
			[]heapSample{look(1, 4), look(2, 45), look(2, 45), look(2, 45), look(2, 45), look(3, 6), look(3, 6), look(3, 6), look(3, 6)},
			[]bool{false, false, false, false, true, false, false, false, false}},
		{"quiet but grown by less than the slack",
			[]heapSample{look(1, 4), look(1, 19), look(1, 19), look(1, 19), look(1, 19)},
			[]bool{false, false, false, false, false}},
		{"grown by exactly the slack is enough",
			[]heapSample{look(1, 4), look(1, 20), look(1, 20), look(1, 20)},
			[]bool{false, false, false, true}},
		{"a collection in between starts the count again",
			[]heapSample{look(1, 4), look(1, 45), look(1, 45), look(2, 45), look(2, 45), look(2, 45), look(2, 45)},
			[]bool{false, false, false, false, false, false, true}},
		// The floor after a release is what the heap held then: a node whose heap settles
		// higher is not collected again until it grows by the slack once more.
		{"the next release needs growth beyond the new floor",
			[]heapSample{look(1, 4), look(1, 40), look(1, 40), look(1, 40), look(2, 30), look(2, 40), look(2, 40), look(2, 40), look(2, 46), look(2, 46)},
			[]bool{false, false, false, true, false, false, false, false, true, false}},
	}
	for _, c := range cases {
		var w heapWatch
		for i, s := range c.looks {
			if got := w.due(s); got != c.want[i] {
				t.Errorf("%s: look #%d: due %v, want %v", c.name, i, got, c.want[i])
			}
		}
	}
}

func TestReleaseAfterBurstsReleasesOnTheLookTheRuleNames(t *testing.T) {
	ticks := make(chan time.Time)
	released := make(chan int, 8)
	looks := 0
	read := func() heapSample {
		looks++
		if looks == 1 {
			return heapSample{cycles: 3, held: 4 << 20}
		}
		return heapSample{cycles: 3, held: 64 << 20}
	}
	go releaseAfterBursts(read, func() { released <- looks }, ticks)
	// The first look comes at once, the others with the ticks.
	for i := 0; i < releaseQuiet; i++ {
		ticks <- time.Now()
	}
	if got := <-released; got != releaseQuiet+1 {
		t.Fatalf("released at look %d, want %d", got, releaseQuiet+1)
	}
}

func TestReadHeapSeesTheHeap(t *testing.T) {
	if s := readHeap(); s.held == 0 {
		t.Fatalf("heap sample %+v: the heap holds something", s)
	}
}
