package main

import (
	"bytes"
	"io"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"

	"github.com/libp2p/go-libp2p/core/protocol"
	msmux "github.com/multiformats/go-multistream"
)

// handshakeSink keeps what is written to it; reads end at once.
type handshakeSink struct {
	mu  sync.Mutex
	out bytes.Buffer
}

func (c *handshakeSink) Read([]byte) (int, error) { return 0, io.EOF }
func (c *handshakeSink) Write(p []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	return c.out.Write(p)
}
func (c *handshakeSink) Close() error { return nil }

// A copy's bytes must be exactly what the library's lazy negotiation writes for a
// first write of the same data: the peer cannot tell the two apart.
func TestAnnouncedCopyWritesWhatTheLazyNegotiationWrites(t *testing.T) {
	cases := []struct {
		name  string
		proto protocol.ID
		data  []byte
	}{
		{"short protocol and message", "/quorvane/room-broadcast/1.0.0", []byte("{\"room\":\"a\"}\n")},
		{"no data", "/x/1", nil},
		{"protocol length needing a two-byte varint", protocol.ID("/" + strings.Repeat("p", 200)), []byte("m\n")},
		{"data larger than the negotiation's buffer", "/big/1", bytes.Repeat([]byte("0123456789"), 1000)},
	}
	for _, c := range cases {
		lazy := &handshakeSink{}
		conn := msmux.NewMSSelect(lazy, c.proto)
		if _, err := conn.Write(c.data); err != nil {
			t.Fatalf("%s: lazy write: %v", c.name, err)
		}
		_ = conn.Close()
		a := newAnnouncedCopies(c.data)
		got := a.forProtocol(c.proto)
		lazy.mu.Lock()
		want := lazy.out.Bytes()
		lazy.mu.Unlock()
		if !bytes.Equal(got, want) {
			t.Errorf("%s: announced copy\n%q\nlazy negotiation\n%q", c.name, got, want)
		}
		if again := a.forProtocol(c.proto); &again[0] != &got[0] {
			t.Errorf("%s: the bytes are built once per protocol", c.name)
		}
	}
}

// runInTurn calls every index exactly once, and calls that block hold back only
// themselves: the others all finish while they are still blocked.
func TestRunInTurnCallsEachOnceAndGoesAroundBlockedCalls(t *testing.T) {
	cases := []struct {
		name    string
		n       int
		blocked []int
	}{
		{"none", 0, nil},
		{"one call", 1, nil},
		{"all quick", 64, nil},
		{"the first blocks", 10, []int{0}},
		{"several block, one after another", 12, []int{2, 3, 4, 11}},
		{"every call blocks", 5, []int{0, 1, 2, 3, 4}},
	}
	for _, c := range cases {
		isBlocked := map[int]bool{}
		for _, k := range c.blocked {
			isBlocked[k] = true
		}
		calls := make([]atomic.Int32, c.n)
		release := make(chan struct{})
		var others sync.WaitGroup // the calls that do not block
		others.Add(c.n - len(c.blocked))
		var blockedIn sync.WaitGroup
		blockedIn.Add(len(c.blocked))
		// Release the blocked calls once every other call has finished and every blocked
		// call has begun; if that never happens, runInTurn never returns and the test's
		// own time-out reports it.
		go func() {
			others.Wait()
			blockedIn.Wait()
			close(release)
		}()
		runInTurn(c.n, time.Millisecond, func(k int) {
			calls[k].Add(1)
			if isBlocked[k] {
				blockedIn.Done()
				<-release
				return
			}
			others.Done()
		})
		for k := range calls {
			if got := calls[k].Load(); got != 1 {
				t.Errorf("%s: index %d called %d times", c.name, k, got)
			}
		}
	}
}
