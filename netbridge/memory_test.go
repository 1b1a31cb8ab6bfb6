package main

import (
	"testing"
	"time"
)

func TestHeapWatchReleasesOnlyAQuietHeapHoldingMuchMoreThanIsLive(t *testing.T) {
	const mb = 1 << 20
	busy := func(cycle uint64) heapSample { return heapSample{cycles: cycle, live: 12 * mb, held: 60 * mb} }
	quiet := heapSample{cycles: 7, live: 12 * mb, held: 45 * mb}
	cases := []struct {
		name    string
		samples []heapSample
		want    []bool
	}{
		{"a collection at every look never releases",
			[]heapSample{busy(1), busy(2), busy(3), busy(4), busy(5)}, []bool{false, false, false, false, false}},
		{"quiet after a burst: released on the third quiet look, once",
			[]heapSample{quiet, quiet, quiet, quiet, quiet, quiet}, []bool{false, false, false, true, false, false}},
		{"quiet but holding little beyond what is live",
			[]heapSample{{7, 12 * mb, 20 * mb}, {7, 12 * mb, 20 * mb}, {7, 12 * mb, 20 * mb}, {7, 12 * mb, 27*mb + 1}},
			[]bool{false, false, false, false}},
		{"exactly the slack beyond what is live is enough",
			[]heapSample{{7, 12 * mb, 28 * mb}, {7, 12 * mb, 28 * mb}, {7, 12 * mb, 28 * mb}, {7, 12 * mb, 28 * mb}},
			[]bool{false, false, false, true}},
		{"a collection in between starts the count again",
			[]heapSample{quiet, quiet, quiet, busy(8), {8, 12 * mb, 45 * mb}, {8, 12 * mb, 45 * mb}, {8, 12 * mb, 45 * mb}},
			[]bool{false, false, false, false, false, false, true}},
	}
	for _, c := range cases {
		var w heapWatch
		for i, s := range c.samples {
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
	read := func() heapSample { looks++; return heapSample{cycles: 3, live: 1 << 20, held: 64 << 20} }
	go releaseAfterBursts(read, func() { released <- looks }, ticks)
	for i := 0; i < releaseQuiet+1; i++ {
		ticks <- time.Now()
	}
	if got := <-released; got != releaseQuiet+1 {
		t.Fatalf("released at look %d, want %d", got, releaseQuiet+1)
	}
}

func TestReadHeapSeesTheHeap(t *testing.T) {
	s := readHeap()
	if s.held == 0 || s.held < s.live {
		t.Fatalf("heap sample %+v: the heap holds at least what is live", s)
	}
}
