package main

import (
	"errors"
	"net"
	"sync"
	"time"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/network"
	yamuxmux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
)

// The multiplexer writes every frame (a stream's opening, each piece of data, its end)
// to the secured connection on its own, and so as a record and a system call of its own:
// a short one-way message costs three of each. The connection it is given here gathers
// the frames that come while an earlier write is still under way into the next write;
// a frame that finds the connection idle goes out at once, as before. The bytes on the
// wire are the same.

// coalesceMax bounds the bytes waiting for the connection; a writer beyond it waits.
const coalesceMax = 1 << 20

// directWrite is the size from which an idle connection's frame is written by the caller
// itself rather than copied for the flusher.
const directWrite = 32 << 10

// coalescingYamux is the host option that puts libp2p's yamux (the only multiplexer the
// host speaks, as by default) over connections that gather their writes.
func coalescingYamux() libp2p.Option { return libp2p.Muxer(yamuxmux.ID, coalescingMuxer{}) }

type coalescingMuxer struct{}

func (coalescingMuxer) NewConn(nc net.Conn, isServer bool, scope network.PeerScope) (network.MuxedConn, error) {
	return yamuxmux.DefaultTransport.NewConn(newCoalescingConn(nc), isServer, scope)
}

type coalescingConn struct {
	net.Conn

	mu       sync.Mutex
	cond     *sync.Cond // the buffer was taken, or an error came
	buf      []byte
	spare    []byte
	flushing bool // the flusher (or a direct write) owns the connection's writing
	err      error
	closed   bool
	// The flusher's goroutine lives as long as the connection: handed tells it that the
	// writing is its own now, wake that it was handed or that the connection ended.
	flusher bool
	handed  bool
	wake    *sync.Cond
}

func newCoalescingConn(nc net.Conn) *coalescingConn {
	c := &coalescingConn{Conn: nc}
	c.cond = sync.NewCond(&c.mu)
	c.wake = sync.NewCond(&c.mu)
	return c
}

var errConnClosed = errors.New("connection closed")

func (c *coalescingConn) Write(p []byte) (int, error) {
	c.mu.Lock()
	for c.err == nil && !c.closed && len(c.buf) >= coalesceMax {
		c.cond.Wait()
	}
	if err := c.failure(); err != nil {
		c.mu.Unlock()
		return 0, err
	}
	if !c.flushing && len(c.buf) == 0 && len(p) >= directWrite {
		// Large and nothing ahead of it: no copy, the caller writes it.
		c.flushing = true
		c.mu.Unlock()
		n, err := c.Conn.Write(p)
		c.mu.Lock()
		c.flushing = false
		if err != nil && c.err == nil {
			c.err = err
		}
		if len(c.buf) > 0 && c.err == nil {
			c.flushing = true
			c.handLocked()
		}
		c.mu.Unlock()
		return n, err
	}
	c.buf = append(c.buf, p...)
	if !c.flushing {
		c.flushing = true
		c.handLocked()
	}
	c.mu.Unlock()
	return len(p), nil
}

// handLocked gives the writing (flushing already set) to the flusher, starting it the
// first time (under mu).
func (c *coalescingConn) handLocked() {
	c.handed = true
	if !c.flusher {
		c.flusher = true
		go c.flushLoop()
		return
	}
	c.wake.Signal()
}

// flushLoop is the connection's flusher: it writes what gathers each time it is handed
// the writing, and waits between times, so that its goroutine, and the stack the secured
// write grows, serve the connection's whole life rather than one burst each. It ends
// when the connection has closed or failed.
func (c *coalescingConn) flushLoop() {
	c.mu.Lock()
	defer c.mu.Unlock()
	for {
		for !c.handed && !c.closed && c.err == nil {
			c.wake.Wait()
		}
		if !c.handed {
			return
		}
		c.handed = false
		c.flushLocked()
	}
}

// failure is the error a new write meets (under mu).
func (c *coalescingConn) failure() error {
	if c.err != nil {
		return c.err
	}
	if c.closed {
		return errConnClosed
	}
	return nil
}

// flushLocked writes what has gathered until nothing is left, then gives up the writing
// (under mu, released during each write).
func (c *coalescingConn) flushLocked() {
	for len(c.buf) > 0 && c.err == nil {
		out := c.buf
		c.buf = c.spare[:0]
		c.cond.Broadcast()
		c.mu.Unlock()
		_, err := c.Conn.Write(out)
		c.mu.Lock()
		c.spare = out[:0]
		if err != nil && c.err == nil {
			c.err = err
		}
	}
	if c.err != nil {
		c.buf = nil
	}
	c.flushing = false
	c.cond.Broadcast()
}

// Close sends what is still waiting (for at most a second), then closes the connection.
func (c *coalescingConn) Close() error {
	c.mu.Lock()
	c.closed = true
	give := time.AfterFunc(time.Second, func() {
		c.mu.Lock()
		if c.err == nil {
			c.err = errConnClosed
		}
		c.cond.Broadcast()
		c.mu.Unlock()
	})
	for c.flushing && c.err == nil {
		c.cond.Wait()
	}
	give.Stop()
	c.wake.Broadcast()
	c.mu.Unlock()
	return c.Conn.Close()
}
