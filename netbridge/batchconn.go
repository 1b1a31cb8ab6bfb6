package main

import (
	"context"
	"encoding/binary"
	"net"
	"sync"
	"time"

	"github.com/libp2p/go-libp2p/core/network"
	lpyamux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
)

// Yamux over a connection that can gather one short stream's frames into one write.
//
// Yamux hands its connection one frame per write, so a stream that is opened, written
// once and closed costs three records of the security layer and three system calls, and
// the peer wakes for each. An open made under a context from withGatheredOpen starts a
// hold when its opening frame reaches the connection: that frame and every frame after
// it are kept until the stream's end (or reset) comes, and then go out in one write. The
// bytes and their order are exactly those yamux wrote; only the write boundaries change.
// A hold ends early after gatherHoldMax or once gatherHoldBytes are kept, so a stream
// that stalls between its open and its end delays the connection's other traffic by no
// more than that.
//
// The muxer is libp2p's own yamux transport with its own configuration; only the
// connection under it is wrapped.

const (
	gatherHoldMax   = time.Millisecond
	gatherHoldBytes = 64 << 10
	gatherCloseWait = 100 * time.Millisecond

	// Yamux frame header: version, type, flags (2 bytes), stream ID (4), length (4).
	yamuxHeaderSize = 12
	yamuxTypeGoAway = 3
	yamuxFlagSYN    = 1
	yamuxFlagFIN    = 4
	yamuxFlagRST    = 8
)

type gatheredOpenKey struct{}

// withGatheredOpen marks the stream opens made under ctx: each one's frames, from its
// open to its end, leave in one write when they come close together.
func withGatheredOpen(ctx context.Context) context.Context {
	return context.WithValue(ctx, gatheredOpenKey{}, true)
}

// gatherMuxer is the yamux multiplexer whose sessions run over a gatherConn.
type gatherMuxer struct{ inner *lpyamux.Transport }

var _ network.Multiplexer = gatherMuxer{}

func newGatherMuxer() gatherMuxer { return gatherMuxer{inner: lpyamux.DefaultTransport} }

func (m gatherMuxer) NewConn(nc net.Conn, isServer bool, scope network.PeerScope) (network.MuxedConn, error) {
	gc := &gatherConn{Conn: nc}
	mc, err := m.inner.NewConn(gc, isServer, scope)
	if err != nil {
		return nil, err
	}
	return &gatherMuxedConn{MuxedConn: mc, gc: gc}, nil
}

// gatherMuxedConn is the yamux session; a marked open arms its connection's hold.
type gatherMuxedConn struct {
	network.MuxedConn
	gc *gatherConn
	// openMu keeps marked opens one at a time, so that the opening frame the hold waits
	// for is this open's own unless an unmarked open slips in between (which at worst
	// gathers the wrong stream's frames, for no longer than a hold lasts).
	openMu sync.Mutex
}

func (c *gatherMuxedConn) OpenStream(ctx context.Context) (network.MuxedStream, error) {
	if marked, _ := ctx.Value(gatheredOpenKey{}).(bool); !marked {
		return c.MuxedConn.OpenStream(ctx)
	}
	c.openMu.Lock()
	defer c.openMu.Unlock()
	c.gc.expectOpen()
	s, err := c.MuxedConn.OpenStream(ctx)
	if err != nil {
		// No opening frame of this open is on its way (or the session has failed).
		c.gc.cancelOpen()
	}
	return s, err
}

// As finds the wrapped session's types as libp2p's own yamux connection does.
func (c *gatherMuxedConn) As(target any) bool { return c.MuxedConn.As(target) }

// gatherConn is the secured connection under one yamux session. Only the session's send
// loop writes to it, one whole frame per call; a timer may end a hold from its own
// goroutine, so writes to the connection happen under mu, in order. An open's mark is
// under expectMu instead, which is never held while the connection blocks: an open
// waits for no write.
type gatherConn struct {
	net.Conn

	mu      sync.Mutex
	holding bool   // frames are being kept
	stream  uint32 // the held stream, whose end ends the hold
	held    []byte
	timer   *time.Timer
	err     error // a failed write of kept frames; the connection is closed with it

	expectMu sync.Mutex
	expect   bool // a marked open's opening frame is on its way
}

func (c *gatherConn) expectOpen() { c.setExpect(true) }

func (c *gatherConn) cancelOpen() { c.setExpect(false) }

func (c *gatherConn) setExpect(v bool) {
	c.expectMu.Lock()
	c.expect = v
	c.expectMu.Unlock()
}

// opening tells whether a frame with these flags opens the marked stream, and if so
// clears the mark.
func (c *gatherConn) opening(flags uint16) bool {
	c.expectMu.Lock()
	defer c.expectMu.Unlock()
	if !c.expect || flags&yamuxFlagSYN == 0 {
		return false
	}
	c.expect = false
	return true
}

func (c *gatherConn) Write(b []byte) (int, error) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.err != nil {
		return 0, c.err
	}
	if len(b) < yamuxHeaderSize || b[1] == yamuxTypeGoAway {
		// A session's last word (or not a frame as the session writes them): whatever was
		// kept goes before it, and it goes at once.
		if err := c.flushLocked(); err != nil {
			return 0, err
		}
		return c.Conn.Write(b)
	}
	flags := binary.BigEndian.Uint16(b[2:4])
	id := binary.BigEndian.Uint32(b[4:8])
	if !c.holding {
		if !c.opening(flags) {
			return c.Conn.Write(b)
		}
		c.holding, c.stream = true, id
		c.held = append(c.held[:0], b...)
		c.armLocked()
		return len(b), nil
	}
	c.held = append(c.held, b...)
	if (id == c.stream && flags&(yamuxFlagFIN|yamuxFlagRST) != 0) || len(c.held) >= gatherHoldBytes {
		if err := c.flushLocked(); err != nil {
			return 0, err
		}
	}
	return len(b), nil
}

// armLocked starts the hold's time limit. A timer that fires late, after its hold ended
// and another began, ends the newer one early: a cost in writes only.
func (c *gatherConn) armLocked() {
	if c.timer == nil {
		c.timer = time.AfterFunc(gatherHoldMax, c.expire)
	} else {
		c.timer.Reset(gatherHoldMax)
	}
}

func (c *gatherConn) expire() {
	c.mu.Lock()
	defer c.mu.Unlock()
	_ = c.flushLocked()
}

// Close sends what a hold kept, if the connection takes it within gatherCloseWait, before
// closing: yamux counts those frames as sent. A write under way (blocked on a peer that
// does not read) is not waited for: closing is what ends it.
func (c *gatherConn) Close() error {
	if c.mu.TryLock() {
		if c.err == nil && c.holding {
			_ = c.Conn.SetWriteDeadline(time.Now().Add(gatherCloseWait))
			_ = c.flushLocked()
		}
		c.mu.Unlock()
	}
	return c.Conn.Close()
}

// flushLocked ends the hold, writing what it kept. A failed write closes the connection,
// so the session notices even when no further frame comes.
func (c *gatherConn) flushLocked() error {
	if !c.holding {
		return nil
	}
	c.holding = false
	if c.timer != nil {
		c.timer.Stop()
	}
	buf := c.held
	c.held = c.held[:0]
	if _, err := c.Conn.Write(buf); err != nil {
		c.err = err
		_ = c.Conn.Close()
		return err
	}
	return nil
}
