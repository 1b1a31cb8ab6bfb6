package main

import (
	"sync"
	"sync/atomic"
	"testing"
	"time"
)

func TestHandoffRunsTheNextHotJobOnTheWaitingGoroutineAndStopsWaiting(t *testing.T) {
	var h handoff
	h.spell.Store(int64(10 * time.Second))
	done := make(chan int, 2)
	h.run(func() { done <- 1 }, true)
	<-done
	waitCond(t, "the goroutine to wait", func() bool { return h.waiting.Load() == 1 })
	h.run(func() { done <- 2 }, true)
	if got := <-done; got != 2 || h.started.Load() != 1 {
		t.Fatalf("job %d ran, %d goroutines started; want the waiting one to run it", got, h.started.Load())
	}
	// A job that is not hot never waits for another afterwards, nor is handed to a waiter.
	var cold handoff
	cold.run(func() { done <- 3 }, false)
	<-done
	time.Sleep(time.Millisecond)
	if cold.waiting.Load() != 0 {
		t.Fatal("a goroutine waits after a job that was not hot")
	}
	h.spell.Store(int64(time.Millisecond))
	h.run(func() {}, true) // taken by the waiter, which then waits the short spell only
	waitCond(t, "the wait to end", func() bool { return h.waiting.Load() == 0 && h.slot.Load() == nil })
}

// Many callers hand hot and cold jobs over while goroutines start, wait and stop waiting
// after a spell shorter than the gaps between jobs: every job runs exactly once, none is
// left in the place, and nothing waits once the spell is over.
func TestHandoffRunsEveryJobOnceWhileWaitersComeAndGo(t *testing.T) {
	var h handoff
	h.spell.Store(int64(20 * time.Microsecond))
	const callers, jobs = 8, 2000
	var ran [callers * jobs]atomic.Int32
	var wg sync.WaitGroup
	for c := 0; c < callers; c++ {
		wg.Add(1)
		go func(c int) {
			defer wg.Done()
			for i := 0; i < jobs; i++ {
				k := c*jobs + i
				finished := make(chan struct{})
				h.run(func() { ran[k].Add(1); close(finished) }, i%5 != 0)
				if i%3 == 0 {
					<-finished // a caller that waits, as a blocking request does
				}
				if i%100 == 0 {
					time.Sleep(50 * time.Microsecond)
				}
			}
		}(c)
	}
	wg.Wait()
	waitCond(t, "every job", func() bool {
		for k := range ran {
			if ran[k].Load() == 0 {
				return false
			}
		}
		return true
	})
	for k := range ran {
		if n := ran[k].Load(); n != 1 {
			t.Fatalf("job %d ran %d times", k, n)
		}
	}
	waitCond(t, "the waiters to stop", func() bool { return h.waiting.Load() == 0 && h.slot.Load() == nil })
}
