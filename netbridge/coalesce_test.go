package main

import (
	"bytes"
	"errors"
	"net"
	"runtime"
	"sync"
	"testing"
	"time"
)

// recordingConn is a connection whose writes are recorded; each write can be held until
// the test lets it go, and can be made to fail.
type recordingConn struct {
	net.Conn // nil: only what the coalescing layer calls is implemented

	mu     sync.Mutex
	writes [][]byte
	hold   chan struct{} // when set, every write waits for a value
	fail   error
	closed bool
}

func (r *recordingConn) Write(p []byte) (int, error) {
	if r.hold != nil {
		<-r.hold
	}
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.fail != nil {
		return 0, r.fail
	}
	r.writes = append(r.writes, append([]byte(nil), p...))
	return len(p), nil
}

func (r *recordingConn) Close() error {
	r.mu.Lock()
	r.closed = true
	r.mu.Unlock()
	return nil
}

func (r *recordingConn) all() ([]byte, int) {
	r.mu.Lock()
	defer r.mu.Unlock()
	return bytes.Join(r.writes, nil), len(r.writes)
}

func waitCond(t *testing.T, what string, cond func() bool) {
	t.Helper()
	for end := time.Now().Add(5 * time.Second); time.Now().Before(end); time.Sleep(time.Millisecond) {
		if cond() {
			return
		}
	}
	t.Fatalf("timed out waiting for %s", what)
}

func TestCoalescingConnKeepsTheBytesAndGathersWhileAWriteIsUnderWay(t *testing.T) {
	inner := &recordingConn{hold: make(chan struct{})}
	c := newCoalescingConn(inner)
	var want []byte
	frame := func(n int, b byte) []byte { return bytes.Repeat([]byte{b}, n) }

	// The first frame starts a write, which the test holds; the next frames gather.
	for i, n := range []int{12, 40, 1, 700, 12} {
		p := frame(n, byte('a'+i))
		want = append(want, p...)
		if k, err := c.Write(p); k != n || err != nil {
			t.Fatalf("write %d: %d, %v", i, k, err)
		}
		if i == 0 {
			waitCond(t, "the first write to start", func() bool {
				c.mu.Lock()
				defer c.mu.Unlock()
				return len(c.buf) == 0
			})
		}
	}
	inner.hold <- struct{}{} // the first frame alone
	inner.hold <- struct{}{} // everything that gathered behind it
	waitCond(t, "the gathered frames", func() bool { got, _ := inner.all(); return len(got) == len(want) })
	got, writes := inner.all()
	if !bytes.Equal(got, want) || writes != 2 {
		t.Fatalf("%d writes of %q, want 2 writes of %q", writes, got, want)
	}

	// A large frame on an idle connection is written by the caller, as it is.
	inner.hold = nil
	big := frame(directWrite+5, 'z')
	if k, err := c.Write(big); k != len(big) || err != nil {
		t.Fatalf("large write: %d, %v", k, err)
	}
	want = append(want, big...)
	if got, writes = inner.all(); !bytes.Equal(got, want) || writes != 3 {
		t.Fatalf("the large frame was not written at once (%d writes)", writes)
	}

	// What is still waiting goes out before the close.
	inner.hold = make(chan struct{}, 2)
	_, _ = c.Write(frame(3, '1'))
	_, _ = c.Write(frame(3, '2'))
	want = append(want, []byte("111222")...)
	inner.hold <- struct{}{}
	inner.hold <- struct{}{}
	if err := c.Close(); err != nil {
		t.Fatal(err)
	}
	if got, _ = inner.all(); !bytes.Equal(got, want) || !inner.closed {
		t.Fatalf("close lost waiting bytes or did not close: %q", got[len(got)-6:])
	}
	if _, err := c.Write([]byte("x")); err == nil {
		t.Fatal("a write after the close must fail")
	}
}

func TestCoalescingConnReportsAFailedWriteToLaterWriters(t *testing.T) {
	broken := errors.New("broken pipe")
	inner := &recordingConn{fail: broken}
	c := newCoalescingConn(inner)
	if _, err := c.Write([]byte("frame")); err != nil {
		t.Fatalf("a small frame is handed on before it is written: %v", err)
	}
	waitCond(t, "the failure", func() bool {
		_, err := c.Write([]byte("next"))
		return errors.Is(err, broken)
	})
	if _, err := c.Write(bytes.Repeat([]byte{1}, directWrite)); !errors.Is(err, broken) {
		t.Fatalf("large write after the failure: %v", err)
	}
	if err := c.Close(); err != nil {
		t.Fatal(err)
	}
}

func TestCoalescingConnBoundsWhatWaits(t *testing.T) {
	inner := &recordingConn{hold: make(chan struct{})}
	c := newCoalescingConn(inner)
	_, _ = c.Write([]byte("first"))
	waitCond(t, "the first write to start", func() bool { // held in the inner write
		c.mu.Lock()
		defer c.mu.Unlock()
		return len(c.buf) == 0
	})
	done := make(chan struct{})
	go func() {
		defer close(done)
		for i := 0; i < 3; i++ {
			_, _ = c.Write(make([]byte, coalesceMax/2))
		}
	}()
	// Two halves fill the buffer; the third write must wait for the flusher.
	waitCond(t, "a full buffer", func() bool {
		c.mu.Lock()
		defer c.mu.Unlock()
		return len(c.buf) >= coalesceMax
	})
	select {
	case <-done:
		t.Fatal("a writer went past the bound")
	case <-time.After(20 * time.Millisecond):
	}
	close(inner.hold)
	<-done
	waitCond(t, "every byte", func() bool { got, _ := inner.all(); return len(got) == 5+3*coalesceMax/2 })
}

// The flusher is one goroutine for the connection's life, handed every burst in turn, and
// it ends with the connection: when it closes, and when a write has failed.
func TestCoalescingConnFlusherLivesAsLongAsTheConnection(t *testing.T) {
	base := runtime.NumGoroutine()
	for _, fail := range []bool{false, true} {
		inner := &recordingConn{}
		c := newCoalescingConn(inner)
		for i := 0; i < 50; i++ {
			if _, err := c.Write([]byte{byte(i)}); err != nil {
				t.Fatal(err)
			}
			waitCond(t, "the burst to be written", func() bool { _, n := inner.all(); return n == i+1 })
			waitCond(t, "the flusher to give the writing up", func() bool {
				c.mu.Lock()
				defer c.mu.Unlock()
				return !c.flushing
			})
			if n := runtime.NumGoroutine(); n > base+1 {
				t.Fatalf("burst %d: %d goroutines, %d before the connection", i, n, base)
			}
		}
		if fail {
			inner.mu.Lock()
			inner.fail = errors.New("reset by peer")
			inner.mu.Unlock()
			_, _ = c.Write([]byte("lost"))
			waitCond(t, "the flusher to end after the failure", func() bool { return runtime.NumGoroutine() <= base })
		}
		if err := c.Close(); err != nil {
			t.Fatal(err)
		}
		waitCond(t, "the flusher to end", func() bool { return runtime.NumGoroutine() <= base })
	}
}
