package main

import (
	"bytes"
	"context"
	"encoding/binary"
	"errors"
	"io"
	"net"
	"sync"
	"testing"
	"time"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
)

// recordingConn keeps each write as the connection saw it.
type recordingConn struct {
	net.Conn // nil: only Write, Close and SetWriteDeadline are used
	mu       sync.Mutex
	writes   [][]byte
	fail     error
	closed   bool
}

func (r *recordingConn) Write(b []byte) (int, error) {
	r.mu.Lock()
	defer r.mu.Unlock()
	if r.fail != nil {
		return 0, r.fail
	}
	r.writes = append(r.writes, append([]byte(nil), b...))
	return len(b), nil
}

func (r *recordingConn) Close() error {
	r.mu.Lock()
	r.closed = true
	r.mu.Unlock()
	return nil
}

func (r *recordingConn) SetWriteDeadline(time.Time) error { return nil }

func (r *recordingConn) snapshot() [][]byte {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([][]byte(nil), r.writes...)
}

// frame is a yamux frame: type, flags, stream ID, and body (window updates carry none).
func frame(typ byte, flags uint16, id uint32, body string) []byte {
	b := make([]byte, yamuxHeaderSize, yamuxHeaderSize+len(body))
	b[1] = typ
	binary.BigEndian.PutUint16(b[2:4], flags)
	binary.BigEndian.PutUint32(b[4:8], id)
	binary.BigEndian.PutUint32(b[8:12], uint32(len(body)))
	return append(b, body...)
}

const (
	typData   = 0
	typWindow = 1
	typPing   = 2
)

func joined(frames ...[]byte) []byte { return bytes.Join(frames, nil) }

// holding is a gathering connection over a recording one, after a marked open and the
// given frames.
func holding(frames ...[]byte) (*recordingConn, *gatherConn) {
	rc := &recordingConn{}
	gc := &gatherConn{Conn: rc}
	gc.expectOpen()
	for _, f := range frames {
		_, _ = gc.Write(f)
	}
	return rc, gc
}

func TestGatherConnWritesAHeldStreamInOneGo(t *testing.T) {
	syn := frame(typWindow, yamuxFlagSYN, 5, "")
	data := frame(typData, 0, 5, "/multistream/1.0.0\nhello")
	other := frame(typData, 2, 8, "another stream")
	ping := frame(typPing, yamuxFlagSYN, 0, "")
	fin := frame(typWindow, yamuxFlagFIN, 5, "")
	rst := frame(typWindow, yamuxFlagRST, 5, "")
	otherFin := frame(typWindow, yamuxFlagFIN, 8, "")
	cases := []struct {
		name   string
		marked bool
		frames [][]byte
		want   [][]byte
	}{
		{"unmarked frames pass one by one", false, [][]byte{syn, data, fin},
			[][]byte{syn, data, fin}},
		{"a marked stream's frames up to its end, others' between them kept in order", true,
			[][]byte{syn, data, other, ping, otherFin, fin, other},
			[][]byte{joined(syn, data, other, ping, otherFin, fin), other}},
		{"a reset ends the hold as the end does", true, [][]byte{syn, rst, other},
			[][]byte{joined(syn, rst), other}},
		{"frames before the opening one are not held", true, [][]byte{other, data, syn, fin},
			[][]byte{other, data, joined(syn, fin)}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			rc := &recordingConn{}
			gc := &gatherConn{Conn: rc}
			if c.marked {
				gc.expectOpen()
			}
			for _, f := range c.frames {
				if n, err := gc.Write(f); err != nil || n != len(f) {
					t.Fatalf("Write = %d, %v", n, err)
				}
			}
			got := rc.snapshot()
			if len(got) != len(c.want) {
				t.Fatalf("%d writes, want %d: %q", len(got), len(c.want), got)
			}
			for i := range got {
				if !bytes.Equal(got[i], c.want[i]) {
					t.Errorf("write %d = %q, want %q", i, got[i], c.want[i])
				}
			}
		})
	}
}

func TestGatherConnHoldIsBounded(t *testing.T) {
	syn := frame(typWindow, yamuxFlagSYN, 3, "")
	waitWrites := func(rc *recordingConn, n int) [][]byte {
		t.Helper()
		deadline := time.Now().Add(5 * time.Second)
		for {
			if got := rc.snapshot(); len(got) >= n || time.Now().After(deadline) {
				return got
			}
			time.Sleep(time.Millisecond)
		}
	}

	t.Run("a stream whose end never comes is sent when the hold's time is up", func(t *testing.T) {
		data := frame(typData, 0, 3, "x")
		rc, gc := holding(syn, data)
		got := waitWrites(rc, 1)
		if len(got) != 1 || !bytes.Equal(got[0], joined(syn, data)) {
			t.Fatalf("writes = %q", got)
		}
		// The hold is over: what follows passes at once.
		_, _ = gc.Write(data)
		if got := rc.snapshot(); len(got) != 2 {
			t.Fatalf("%d writes after the hold", len(got))
		}
	})

	t.Run("kept bytes beyond the limit go out without waiting", func(t *testing.T) {
		big := frame(typData, 0, 3, string(make([]byte, gatherHoldBytes)))
		rc, _ := holding(syn, big)
		if got := rc.snapshot(); len(got) != 1 || !bytes.Equal(got[0], joined(syn, big)) {
			t.Fatalf("writes = %d", len(got))
		}
	})

	t.Run("a failed open leaves nothing waiting for its opening frame", func(t *testing.T) {
		rc := &recordingConn{}
		gc := &gatherConn{Conn: rc}
		gc.expectOpen()
		gc.cancelOpen()
		_, _ = gc.Write(syn)
		if got := rc.snapshot(); len(got) != 1 {
			t.Fatalf("writes = %d", len(got))
		}
	})
}

func TestGatherConnEndsAndFailures(t *testing.T) {
	syn := frame(typWindow, yamuxFlagSYN, 7, "")
	data := frame(typData, 0, 7, "payload")
	goAway := frame(yamuxTypeGoAway, 0, 0, "")

	t.Run("a go-away goes after what was kept, at once", func(t *testing.T) {
		rc, _ := holding(syn, data, goAway)
		got := rc.snapshot()
		if len(got) != 2 || !bytes.Equal(got[0], joined(syn, data)) || !bytes.Equal(got[1], goAway) {
			t.Fatalf("writes = %q", got)
		}
	})

	t.Run("closing sends what was kept first", func(t *testing.T) {
		rc, gc := holding(syn, data)
		_ = gc.Close()
		got := rc.snapshot()
		if len(got) != 1 || !bytes.Equal(got[0], joined(syn, data)) || !rc.closed {
			t.Fatalf("writes = %q, closed %v", got, rc.closed)
		}
	})

	t.Run("a failed write of kept frames closes the connection and fails what follows", func(t *testing.T) {
		rc, gc := holding(syn)
		boom := errors.New("broken pipe")
		rc.mu.Lock()
		rc.fail = boom
		rc.mu.Unlock()
		if _, err := gc.Write(frame(typWindow, yamuxFlagFIN, 7, "")); !errors.Is(err, boom) {
			t.Fatalf("the end's write: %v", err)
		}
		if !rc.closed {
			t.Fatal("connection left open")
		}
		if _, err := gc.Write(data); !errors.Is(err, boom) {
			t.Fatalf("a later write: %v", err)
		}
	})
}

func TestGatheredOpensOverRealHosts(t *testing.T) {
	mk := func() host.Host {
		h, err := libp2p.New(libp2p.ListenAddrStrings("/ip4/127.0.0.1/tcp/0"), libp2p.Muxer(yamuxID, newGatherMuxer()),
			libp2p.DisableRelay())
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { _ = h.Close() })
		return h
	}
	a, b := mk(), mk()
	const proto = "/quorvane/test-gather/1.0.0"
	got := make(chan string, 16)
	b.SetStreamHandler(proto, func(s network.Stream) {
		all, err := io.ReadAll(s)
		if err != nil {
			got <- "error: " + err.Error()
		} else {
			got <- string(all)
		}
		_ = s.Close()
	})
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	if err := a.Connect(ctx, peer.AddrInfo{ID: b.ID(), Addrs: b.Addrs()}); err != nil {
		t.Fatal(err)
	}
	o := opener{bh: &bhost{h: a, streams: map[int64]*bstream{}}, p: b.ID(), pids: []protocol.ID{proto}}
	// Fan-out copies and a plain send, interleaved on the one connection, each whole.
	payloads := []string{"first\n", string(make([]byte, 200<<10)), "third\n"}
	for i, p := range payloads {
		// A failed send always says why; success says nothing.
		if status, text := o.sendAndCloseIn(ctx, []byte(p), 0, i == 1); text != "" {
			t.Fatalf("send %d: %d %s", i, int(status), text)
		}
	}
	seen := map[string]int{}
	for range payloads {
		select {
		case s := <-got:
			seen[s]++
		case <-ctx.Done():
			t.Fatalf("only %d of %d streams arrived", len(seen), len(payloads))
		}
	}
	for _, p := range payloads {
		if seen[p] != 1 {
			t.Errorf("payload of %d bytes arrived %d times", len(p), seen[p])
		}
	}
}

// stuckConn's writes block until it is closed, as on a peer that reads nothing.
type stuckConn struct {
	net.Conn
	writing chan struct{} // closed once a write has begun
	closed  chan struct{}
	once    sync.Once
}

func (s *stuckConn) Write([]byte) (int, error) {
	close(s.writing)
	<-s.closed
	return 0, net.ErrClosed
}

func (s *stuckConn) Close() error {
	s.once.Do(func() { close(s.closed) })
	return nil
}

func TestGatherConnNeverWaitsForABlockedWrite(t *testing.T) {
	sc := &stuckConn{writing: make(chan struct{}), closed: make(chan struct{})}
	gc := &gatherConn{Conn: sc}
	wrote := make(chan error, 1)
	go func() {
		_, err := gc.Write(frame(typData, 0, 3, "x"))
		wrote <- err
	}()
	<-sc.writing
	// A marked open does not wait for the write, and closing ends the write.
	marked := make(chan struct{})
	go func() {
		gc.expectOpen()
		gc.cancelOpen()
		close(marked)
	}()
	select {
	case <-marked:
	case <-time.After(5 * time.Second):
		t.Fatal("a marked open waited for a blocked write")
	}
	closed := make(chan struct{})
	go func() {
		_ = gc.Close()
		close(closed)
	}()
	select {
	case <-closed:
	case <-time.After(5 * time.Second):
		t.Fatal("closing waited for a blocked write")
	}
	if err := <-wrote; !errors.Is(err, net.ErrClosed) {
		t.Fatalf("the blocked write ended with %v", err)
	}
}
