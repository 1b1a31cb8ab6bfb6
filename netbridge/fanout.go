package main

/*
#include "callbacks_internal.h"
*/
import "C"

import (
	"context"
	"encoding/binary"
	"sync"
	"sync/atomic"
	"time"

	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/protocol"
	yamuxmux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
)

// A fan-out (nb_host_send_each) sends one message to many peers. Most copies go to
// peers that are connected and whose protocols identify has already listed, and such a
// copy never waits on the network: the stream opens locally, its frames are queued for
// the connection and it closes at once. Those copies run in turn on one goroutine rather
// than one goroutine each, and each writes the protocol header together with the data
// itself instead of through the library's lazy negotiation, which starts a goroutine
// of its own per stream to read the peer's answer. The bytes on each stream are the same.

// fanOutStall is how long the copies may go without one finishing before the copies
// still waiting get another goroutine to run them.
const fanOutStall = time.Millisecond

// runInTurn calls do(k) once for every k in [0, n) and returns when all calls have
// returned. The calls run in turn on the calling goroutine; whenever a whole stall
// passes with copies waiting and none finished, another goroutine starts taking the
// waiting ones too, so a call that blocks (a full connection, a peer that stopped
// reading) holds back only itself, and the rest start at most about a stall later.
func runInTurn(n int, stall time.Duration, do func(k int)) {
	if n <= 0 {
		return
	}
	var next, finished atomic.Int64
	take := func() {
		for {
			k := next.Add(1) - 1
			if k >= int64(n) {
				return
			}
			do(int(k))
			finished.Add(1)
		}
	}
	var (
		mu    sync.Mutex // over and timer; runners are added under it, so never after Wait starts
		over  bool
		timer *time.Timer
		seen  int64 // finished calls at the last look
		extra sync.WaitGroup
	)
	mu.Lock()
	timer = time.AfterFunc(stall, func() {
		mu.Lock()
		defer mu.Unlock()
		if over || next.Load() >= int64(n) {
			return
		}
		if f := finished.Load(); f == seen {
			extra.Add(1)
			go func() {
				defer extra.Done()
				take()
			}()
		} else {
			seen = f
		}
		timer.Reset(stall)
	})
	mu.Unlock()
	take()
	mu.Lock()
	over = true
	timer.Stop()
	mu.Unlock()
	extra.Wait()
}

// canAnnounce tells whether a copy to the peer can go out without waiting on it: every
// connection to it is up over yamux (relayed ones count) and the peerstore lists one of
// the protocols.
func (o opener) canAnnounce() bool {
	conns := o.bh.h.Network().ConnsToPeer(o.p)
	if len(conns) == 0 {
		return false
	}
	for _, c := range conns {
		if c.ConnState().StreamMultiplexer != yamuxmux.ID {
			return false
		}
	}
	pref, err := o.bh.h.Peerstore().FirstSupportedProtocol(o.p, o.pids...)
	return err == nil && pref != ""
}

// announcedCopies holds what a copy of a fan-out writes for each protocol chosen: the
// multistream-select header naming it (the protocol line after the multistream one),
// then the data; built once per protocol and shared, read-only, by every copy.
type announcedCopies struct {
	data  []byte
	mu    sync.Mutex
	bytes map[protocol.ID][]byte
}

func newAnnouncedCopies(data []byte) *announcedCopies {
	return &announcedCopies{data: data, bytes: make(map[protocol.ID][]byte, 1)}
}

// multistreamID is the multistream-select protocol's own line.
const multistreamID = "/multistream/1.0.0"

// appendMultistreamLine appends one multistream-select message: its length with the
// newline as an unsigned varint, the text and the newline.
func appendMultistreamLine(b []byte, line string) []byte {
	b = binary.AppendUvarint(b, uint64(len(line)+1))
	b = append(b, line...)
	return append(b, '\n')
}

func (a *announcedCopies) forProtocol(p protocol.ID) []byte {
	a.mu.Lock()
	defer a.mu.Unlock()
	if b, ok := a.bytes[p]; ok {
		return b
	}
	b := make([]byte, 0, len(multistreamID)+len(p)+len(a.data)+8)
	b = appendMultistreamLine(b, multistreamID)
	b = appendMultistreamLine(b, string(p))
	b = append(b, a.data...)
	a.bytes[p] = b
	return b
}

// sendAnnounced is sendAndCloseIn(ctx, data, writeTimeoutMs, false) for a peer that
// canAnnounce: the stream opens on a connection that is already up, stops reading, and
// one write carries the protocol header and the data before the close; the peer's
// answer to the header is dropped on arrival. Where that no longer holds (the
// connection went away, the peerstore changed, another multiplexer) the copy takes the
// usual way, with its usual errors.
func (o opener) sendAnnounced(ctx context.Context, a *announcedCopies, writeTimeoutMs C.int64_t) (C.int, string) {
	usual := func() (C.int, string) { return o.sendAndCloseIn(ctx, a.data, writeTimeoutMs, false) }
	pref, err := o.bh.h.Peerstore().FirstSupportedProtocol(o.p, o.pids...)
	if err != nil || pref == "" {
		return usual()
	}
	s, err := o.bh.h.Network().NewStream(network.WithNoDial(ctx, "connection already up"), o.p)
	if err != nil {
		return usual()
	}
	if s.Conn().ConnState().StreamMultiplexer != yamuxmux.ID {
		// Only yamux keeps a stopped read to itself; nothing was sent on this stream yet.
		_ = s.Reset()
		return usual()
	}
	if err := s.SetProtocol(pref); err != nil {
		_ = s.Reset()
		return C.NB_SEND_OPEN_FAILED, err.Error()
	}
	bs, err := o.bh.addStream(s)
	if err != nil {
		_ = s.Reset()
		return C.NB_SEND_OPEN_FAILED, err.Error()
	}
	defer bs.release(false)
	_ = s.CloseRead()
	deadline, _ := ctx.Deadline()
	if writeTimeoutMs > 0 {
		deadline = time.Now().Add(ms(writeTimeoutMs))
	}
	_ = s.SetWriteDeadline(deadline)
	if _, err := s.Write(a.forProtocol(pref)); err != nil {
		return C.NB_SEND_WRITE_FAILED, err.Error()
	}
	return C.NB_SEND_OK, ""
}
