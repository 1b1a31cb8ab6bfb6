package main

/*
#include <stdlib.h>
#include "callbacks_internal.h"
*/
import "C"

import (
	"context"
	"errors"
	"io"
	"reflect"
	"sort"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	"github.com/libp2p/go-libp2p/p2p/net/swarm"
	"github.com/libp2p/go-yamux/v5"
)

// Ordered one-way messages: a protocol whose messages are one stream each but must reach
// the receiver in the order they were sent (IP packets of the virtual LAN), without the
// sender waiting a round trip per message.
//
// Sending: one goroutine per peer and protocol opens the streams one after another, in
// the order the messages were queued, writes each message and ends its writing half; up
// to orderedWindow streams wait for the receiver's close at once.
//
// Receiving: the multiplexer numbers a connection's streams in the order their opener
// made them, and the library hands them to handlers on goroutines of their own, which run
// in any order. So each connection's messages pass through a sequencer that hands them
// over by that number: a message whose predecessor has been handed over goes at once; one
// that finds a gap waits until the gap fills. The gap may be a stream of another protocol,
// which never comes here: the host notes every inbound stream as it is accepted, so such
// a gap is passed at once, and one whose stream is still on its way is waited for (up to
// orderedMaxGapWait); a gap the host knows nothing of is passed after orderedGapHold.

const (
	// A stream holds its place from its opening until the receiver's close comes back, a
	// round trip that grows to milliseconds on a busy link, so the window caps a link at
	// orderedWindow messages per such round trip. The receiver counts a stream until it
	// closes it, which is before the sender frees the place, so it never counts more than
	// the window: this stays below the library's smallest limit of inbound streams per
	// peer and protocol (64; it grows with memory), with room for a close whose release
	// the receiver has not yet made.
	orderedWindow  = 56
	orderedIdle    = 30 * time.Second
	orderedGapHold = 50 * time.Millisecond
	// The longest a gap is waited for while its stream is known to be on its way (still
	// negotiating its protocol, or of this protocol and not yet read).
	orderedMaxGapWait = time.Second
	// How many of a connection's latest inbound streams are remembered for that.
	orderedArrivalsKept = 1024
	orderedMaxQueue     = 4096 // the most a caller may ask to have waiting
)

var errSendQueueFull = errors.New("send queue full")

type orderedMsg struct {
	data     []byte
	deadline time.Time
	token    C.uint64_t
}

type orderedSender struct {
	queue  chan orderedMsg
	window chan struct{} // a place for every stream still open
	// closing are the written streams, oldest first, whose receiver's close is awaited;
	// each holds a place in the window, so there is always room.
	closing chan *bstream
	// opening is held while a message's stream is opened and written, by the sender's
	// goroutine or by a caller sending at once; queued counts the messages queued or
	// being sent by the goroutine (under the state's lock).
	opening sync.Mutex
	queued  int
}

type orderedKey struct {
	p     peer.ID
	proto protocol.ID
}

// inboxKey names one connection's streams of one protocol.
type inboxKey struct {
	c     network.Conn
	proto protocol.ID
}

// orderedState is a host's ordered senders and the sequencers of its connections.
type orderedState struct {
	mu         sync.Mutex
	senders    map[orderedKey]*orderedSender
	sequencers map[inboxKey]*sequencer

	watchArrivals sync.Once
	arrivalsMu    sync.Mutex
	arrivals      map[network.Conn]*arrivals
}

// arrivals are the latest inbound streams of one connection, whatever their protocol, by
// their multiplexer number, as they were accepted (before their protocol was agreed). A
// sequencer looks a gap up here: a stream of another protocol never comes to it, and one
// that is still being negotiated or read will.
type arrivals struct {
	streams map[uint32]network.Stream
	order   []uint32 // oldest first, at most orderedArrivalsKept
}

// gapState is what is known of the streams a sequencer's gap stands for.
type gapState int

const (
	gapUnknown  gapState = iota // not seen (or long forgotten)
	gapOnItsWay                 // at least one is negotiating or is of the sequencer's protocol
	gapForeign                  // every one is of another protocol
)

// watchInboundStreams makes the host note every inbound stream as it is accepted, ahead
// of the library's own handling (protocol negotiation, then the protocol's handler).
func (bh *bhost) watchInboundStreams() {
	bh.ordered.watchArrivals.Do(func() {
		sw, ok := bh.h.Network().(*swarm.Swarm)
		if !ok {
			return
		}
		handle := sw.StreamHandler()
		if handle == nil {
			return
		}
		sw.SetStreamHandler(func(s network.Stream) {
			bh.noteArrival(s)
			handle(s)
		})
	})
}

func (bh *bhost) noteArrival(s network.Stream) {
	id, ok := muxedStreamID(s)
	if !ok {
		return
	}
	st := &bh.ordered
	c := s.Conn()
	st.arrivalsMu.Lock()
	defer st.arrivalsMu.Unlock()
	a := st.arrivals[c]
	if a == nil {
		if st.arrivals == nil {
			st.arrivals = make(map[network.Conn]*arrivals)
		}
		// A new connection is rare: forget the ones that have closed.
		for old := range st.arrivals {
			if old.IsClosed() {
				delete(st.arrivals, old)
			}
		}
		a = &arrivals{streams: make(map[uint32]network.Stream)}
		st.arrivals[c] = a
	}
	a.streams[id] = s
	a.order = append(a.order, id)
	if len(a.order) > orderedArrivalsKept {
		delete(a.streams, a.order[0])
		a.order = a.order[1:]
	}
}

// gapOf tells what is known of the connection's streams numbered from..to (step two) for
// a sequencer of the protocol.
func (bh *bhost) gapOf(c network.Conn, proto protocol.ID, from, to uint32) gapState {
	st := &bh.ordered
	st.arrivalsMu.Lock()
	defer st.arrivalsMu.Unlock()
	a := st.arrivals[c]
	if a == nil || to < from || to-from > 2*orderedArrivalsKept {
		return gapUnknown
	}
	state := gapForeign
	for id := from; id <= to; id += 2 {
		s := a.streams[id]
		if s == nil {
			if len(a.order) > 0 && id > a.order[0] {
				// Later streams were accepted, so this one was too; the goroutine that
				// notes it has not run yet.
				return gapOnItsWay
			}
			state = gapUnknown
			continue
		}
		if p := s.Protocol(); p == "" || p == proto {
			return gapOnItsWay
		}
	}
	return state
}

// nb_host_send_ordered queues the len bytes (copied) as one message to the peer on the
// protocol, after every message queued before it for that peer and protocol. The message
// is sent on a stream of its own, opened over a full connection only and written within
// timeout_ms of this call. Completes with NB_SEND_OK once written, NB_SEND_OPEN_FAILED or
// NB_SEND_WRITE_FAILED. Refused at once ("send queue full", and *queue_full set to 1 when
// queue_full is not null) when queue_limit messages are already waiting for that peer and
// protocol; refused with other texts when the host is closed or the arguments are wrong.
//
//export nb_host_send_ordered
func nb_host_send_ordered(h C.int64_t, peerText *C.char, proto *C.char, buf unsafe.Pointer, length C.int64_t,
	timeoutMs C.int64_t, queueLimit C.int64_t, token C.uint64_t, queueFull *C.int) *C.char {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return errText(err)
	}
	pid := protocol.ID(C.GoString(proto))
	if pid == "" {
		return errText(errors.New("no protocol given"))
	}
	msg := orderedMsg{data: append([]byte(nil), cBytes(buf, length)...), deadline: time.Now().Add(ms(timeoutMs)),
		token: token}
	err = bh.enqueueOrdered(orderedKey{p: p, proto: pid}, msg, int(queueLimit))
	if errors.Is(err, errSendQueueFull) && queueFull != nil {
		*queueFull = 1
	}
	return errText(err)
}

func (bh *bhost) enqueueOrdered(key orderedKey, msg orderedMsg, limit int) error {
	if limit < 1 || limit > orderedMaxQueue {
		limit = orderedMaxQueue
	}
	st := &bh.ordered
	st.mu.Lock()
	defer st.mu.Unlock()
	select {
	case <-bh.done:
		return errors.New("host closed")
	default:
	}
	s := st.senders[key]
	if s == nil {
		if st.senders == nil {
			st.senders = make(map[orderedKey]*orderedSender)
		}
		s = &orderedSender{queue: make(chan orderedMsg, orderedMaxQueue), window: make(chan struct{}, orderedWindow),
			closing: make(chan *bstream, orderedWindow)}
		st.senders[key] = s
		go bh.runOrderedSender(key, s)
		go bh.closeInOrder(s)
	}
	// Nothing ahead of it and a full connection with room in the window: the message is
	// sent on the calling thread, which saves waking the sender's goroutine. Opening a
	// stream on a connection whose protocols are known and writing it only hand frames
	// to the multiplexer; nothing here waits for the peer.
	if s.queued == 0 && bh.h.Network().Connectedness(key.p) == network.Connected && s.opening.TryLock() {
		select {
		case s.window <- struct{}{}:
			st.mu.Unlock()
			bh.sendOrdered(opener{bh: bh, p: key.p, pids: []protocol.ID{key.proto}}, msg, s, true)
			s.opening.Unlock()
			st.mu.Lock()
			return nil
		default:
			s.opening.Unlock()
		}
	}
	// Messages are queued only under the lock, so the queue's length can only have
	// shrunk by the time this one is in.
	if len(s.queue) >= limit {
		return errSendQueueFull
	}
	s.queued++
	s.queue <- msg
	return nil
}

// runOrderedSender sends the queue's messages in order until it has been idle for
// orderedIdle or the host closes. It leaves only under the state's lock with an empty
// queue, so a message queued meanwhile finds a new sender.
func (bh *bhost) runOrderedSender(key orderedKey, s *orderedSender) {
	o := opener{bh: bh, p: key.p, pids: []protocol.ID{key.proto}}
	st := &bh.ordered
	idle := time.NewTimer(orderedIdle)
	defer idle.Stop()
	for {
		select {
		case msg := <-s.queue:
			s.opening.Lock()
			bh.sendOrdered(o, msg, s, false)
			s.opening.Unlock()
			st.mu.Lock()
			s.queued--
			st.mu.Unlock()
			if !idle.Stop() {
				select {
				case <-idle.C:
				default:
				}
			}
			idle.Reset(orderedIdle)
		case <-idle.C:
			st.mu.Lock()
			if s.queued == 0 && s.opening.TryLock() {
				// No caller is sending on its own thread either.
				s.opening.Unlock()
				delete(st.senders, key)
				st.mu.Unlock()
				// Nothing sends on this sender any more.
				close(s.closing)
				return
			}
			st.mu.Unlock()
			idle.Reset(orderedIdle)
		case <-bh.done:
			bh.failQueued(s)
			return
		}
	}
}

// failQueued completes what is left in a closing host's queue.
func (bh *bhost) failQueued(s *orderedSender) {
	st := &bh.ordered
	st.mu.Lock()
	defer st.mu.Unlock()
	for {
		select {
		case msg := <-s.queue:
			completeErr(msg.token, C.NB_SEND_OPEN_FAILED, errors.New("host closed"))
		default:
			return
		}
	}
}

// sendOrdered opens the message's stream, writes it and ends the writing half; the
// sender's closer then waits for the receiver to close the stream. The sender's window
// holds a place for every stream still open; held says the caller already took this one's.
func (bh *bhost) sendOrdered(o opener, msg orderedMsg, s *orderedSender, held bool) {
	window := s.window
	if !held {
		select {
		case window <- struct{}{}:
		case <-bh.done:
			completeErr(msg.token, C.NB_SEND_OPEN_FAILED, errors.New("host closed"))
			return
		}
	}
	ctx, cancel := context.WithDeadline(context.Background(), msg.deadline)
	bs, err := o.openIn(ctx, false)
	cancel()
	if err != nil {
		<-window
		completeErr(msg.token, C.NB_SEND_OPEN_FAILED, err)
		return
	}
	_ = bs.s.SetDeadline(msg.deadline)
	if _, err := bs.s.Write(msg.data); err != nil {
		bs.release(true)
		<-window
		completeErr(msg.token, C.NB_SEND_WRITE_FAILED, err)
		return
	}
	_ = bs.s.CloseWrite()
	complete(msg.token, C.NB_SEND_OK, 0, nil)
	s.closing <- bs
}

// awaitClose waits until the receiver has closed the stream (or its deadline has passed)
// and releases it. The receiver closes the stream once it has handed the message over;
// what it sends before that (the protocol confirmation) is read and dropped.
func awaitClose(bs *bstream) {
	_, err := io.Copy(io.Discard, bs.s)
	bs.release(err != nil)
}

// closeInOrder awaits the receiver's close of the sender's streams in the order they were
// written, which is the order the receiver closes them in, freeing each one's place in
// the window. One goroutine per sender, rather than one per message, which a busy link
// would start and grow the stack of thousands of times a second. It ends once the sender
// has gone, or with the host, whose close resets and releases every stream.
func (bh *bhost) closeInOrder(s *orderedSender) {
	for {
		select {
		case bs, ok := <-s.closing:
			if !ok {
				return
			}
			awaitClose(bs)
			<-s.window
		case <-bh.done:
			return
		}
	}
}

// nb_host_set_ordered_handler serves inbound streams of the protocol as
// nb_host_set_message_handler reads them (the stream's bytes to its end, at most limit,
// within read_timeout_ms), but hands each connection's messages to on_json one at a time
// in the order the peer opened their streams, on a bridge thread, with exchange 0: no
// answer is written, and the stream is closed once on_json has returned.
//
//export nb_host_set_ordered_handler
func nb_host_set_ordered_handler(h C.int64_t, proto *C.char, readTimeoutMs, limit C.int64_t) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	readTimeout, max := ms(readTimeoutMs), int(limit)
	bh.watchInboundStreams()
	bh.h.SetStreamHandler(protocol.ID(C.GoString(proto)), func(s network.Stream) {
		bh.serveOrdered(s, readTimeout, max)
	})
	return nil
}

// inbound is one read message waiting for its turn.
type inbound struct {
	seq    uint32
	bs     *bstream
	msg    []byte
	failed bool
}

func (bh *bhost) serveOrdered(s network.Stream, readTimeout time.Duration, limit int) {
	bs, err := bh.addStream(s)
	if err != nil {
		_ = s.Reset()
		return
	}
	_ = s.SetReadDeadline(time.Now().Add(readTimeout))
	msg, readErr := readMessage(s, limit)
	in := &inbound{bs: bs, msg: msg}
	if readErr != nil {
		in.msg, in.failed = []byte(readErr.Error()), true
	}
	seq, ok := muxedStreamID(s)
	if !ok {
		// Not numbered: handed over as it comes.
		newConnTexts(s.Conn(), s.Protocol()).handOver(bh.owner, in)
		return
	}
	in.seq = seq
	bh.sequencerFor(s.Conn(), s.Protocol()).add(in)
}

// connTexts are the texts that go with every message of one connection and protocol,
// made once for its sequencer: NUL-terminated Go memory, which C may read during a call
// and does not keep.
type connTexts struct {
	proto, peer, addr []byte
	limited           C.int
}

func cText(s string) []byte { return append([]byte(s), 0) }

func newConnTexts(c network.Conn, proto protocol.ID) *connTexts {
	t := &connTexts{proto: cText(string(proto)), peer: cText(c.RemotePeer().String()),
		addr: cText(c.RemoteMultiaddr().String())}
	if c.Stat().Limited {
		t.limited = 1
	}
	return t
}

// handOver gives one message to C++ and closes its stream.
func (t *connTexts) handOver(owner int64, in *inbound) {
	failed := 0
	if in.failed {
		failed = 1
	}
	var p *C.char
	if len(in.msg) > 0 {
		p = (*C.char)(unsafe.Pointer(&in.msg[0]))
	}
	text := func(b []byte) *C.char { return (*C.char)(unsafe.Pointer(&b[0])) }
	accepted := C.nb_call_on_json(C.int64_t(owner), 0, text(t.proto), text(t.peer), text(t.addr), t.limited, p,
		C.int64_t(len(in.msg)), C.int(failed)) != 0
	in.bs.release(!accepted)
}

func (bh *bhost) sequencerFor(c network.Conn, proto protocol.ID) *sequencer {
	st := &bh.ordered
	st.mu.Lock()
	defer st.mu.Unlock()
	key := inboxKey{c: c, proto: proto}
	if q := st.sequencers[key]; q != nil {
		return q
	}
	if st.sequencers == nil {
		st.sequencers = make(map[inboxKey]*sequencer)
	}
	// A new connection is rare: forget the ones that have closed.
	for old := range st.sequencers {
		if old.c.IsClosed() {
			delete(st.sequencers, old)
		}
	}
	texts := newConnTexts(c, proto)
	q := &sequencer{deliver: func(in *inbound) { texts.handOver(bh.owner, in) }, hold: orderedGapHold,
		window: orderedWindow, maxWait: orderedMaxGapWait,
		gap: func(from, to uint32) gapState { return bh.gapOf(c, proto, from, to) }}
	st.sequencers[key] = q
	return q
}

// sequencer hands one connection's messages over in stream order. The numbers a
// multiplexer gives one opener's streams go up by two. A gap is given up on at once when
// every stream it stands for is known to be of another protocol, and otherwise when a
// sender's window of messages waits behind it (so it cannot be one of the sender's own)
// or when it has stood still for `hold` since the last message went. While a stream of
// the gap is known to be on its way (a busy machine can take longer than `hold` to
// negotiate and read it), the gap is waited for up to `maxWait`. The first message of a
// connection waits `hold` too, for earlier ones that may come after it.
//
// The order is decided under the lock; the hand-over itself (a call into C++) is made
// outside it, by one goroutine at a time: whoever finds nobody handing over takes every
// message that is ready, including those others add meanwhile. So a stream's goroutine
// never waits for another's hand-over, only for the short decision.
type sequencer struct {
	deliver func(*inbound)
	hold    time.Duration // how long a gap may stand still before it is given up on
	window  int           // the sender's window: at most this many wait behind a gap of its own
	maxWait time.Duration // how long a gap whose stream is on its way may stand still
	// gap tells what is known of the streams numbered from..to; nil: nothing is known.
	gap func(from, to uint32) gapState

	mu      sync.Mutex
	started bool
	last    uint32
	pending []*inbound // sorted by seq, all above last+2
	timer   *time.Timer
	gen     uint64    // the timer that counts; an older one that fires does nothing
	since   time.Time // when the last message went: the present gap stands still since then
	// ready are the messages whose turn has come, in order, for the goroutine handing
	// over (handing says one is); spare is the emptied slice, kept for reuse.
	ready, spare []*inbound
	handing      bool
}

// gapLocked is what is known of the gap before the first pending message.
func (q *sequencer) gapLocked() gapState {
	if q.gap == nil || len(q.pending) == 0 || !q.started {
		return gapUnknown
	}
	return q.gap(q.last+2, q.pending[0].seq-2)
}

func (q *sequencer) add(in *inbound) {
	q.mu.Lock()
	q.addLocked(in)
	q.handOverLocked()
	q.mu.Unlock()
}

func (q *sequencer) addLocked(in *inbound) {
	if q.started && in.seq <= q.last+2 {
		// The next one, or one that comes after its gap was given up on.
		q.markReadyLocked(in)
		q.flushLocked(true)
		if q.gapLocked() == gapForeign {
			q.skipGapLocked()
		}
		return
	}
	i := sort.Search(len(q.pending), func(i int) bool { return q.pending[i].seq >= in.seq })
	q.pending = append(q.pending, nil)
	copy(q.pending[i+1:], q.pending[i:])
	q.pending[i] = in
	if len(q.pending) >= q.window || q.gapLocked() == gapForeign {
		// A gap that is one of the sender's own streams holds one of its window's places
		// until it is handed over, so this many behind it means it is not: go on.
		q.skipGapLocked()
		return
	}
	if q.timer == nil {
		q.armLocked()
	}
}

// markReadyLocked makes the message the next to be handed over.
func (q *sequencer) markReadyLocked(in *inbound) {
	q.started = true
	if in.seq > q.last {
		q.last = in.seq
	}
	q.since = time.Now()
	q.ready = append(q.ready, in)
}

// handOverLocked hands the ready messages over in order, with the lock released during
// each hand-over, unless another goroutine is already at it (it then takes these too).
// Called and returns with the lock held.
func (q *sequencer) handOverLocked() {
	if q.handing {
		return
	}
	q.handing = true
	for len(q.ready) > 0 {
		batch := q.ready
		q.ready = q.spare[:0]
		q.mu.Unlock()
		for _, in := range batch {
			q.deliver(in)
		}
		clear(batch)
		q.mu.Lock()
		q.spare = batch[:0]
	}
	q.handing = false
}

func (q *sequencer) armLocked() {
	if q.timer != nil {
		q.timer.Stop()
	}
	q.gen++
	gen := q.gen
	q.timer = time.AfterFunc(q.hold, func() { q.gapExpired(gen) })
}

// flushLocked hands over the pending messages that now follow without a gap; moved says
// that a message has just gone, which restarts the wait for what is still missing.
func (q *sequencer) flushLocked(moved bool) {
	n := 0
	for n < len(q.pending) && q.pending[n].seq <= q.last+2 {
		q.markReadyLocked(q.pending[n])
		n++
	}
	q.pending = q.pending[n:]
	switch {
	case len(q.pending) == 0:
		if q.timer != nil {
			q.timer.Stop()
			q.timer = nil
		}
	case moved || n > 0 || q.timer == nil:
		q.armLocked()
	}
}

// skipGapLocked gives up on the gap before the first pending message, and on the ones
// after it that are known to be of other protocols.
func (q *sequencer) skipGapLocked() {
	for len(q.pending) > 0 {
		first := q.pending[0]
		q.pending = q.pending[1:]
		q.markReadyLocked(first)
		q.flushLocked(true)
		if q.gapLocked() != gapForeign {
			return
		}
	}
}

func (q *sequencer) gapExpired(gen uint64) {
	q.mu.Lock()
	q.gapExpiredLocked(gen)
	q.handOverLocked()
	q.mu.Unlock()
}

func (q *sequencer) gapExpiredLocked(gen uint64) {
	if gen != q.gen {
		return
	}
	q.timer = nil
	if q.gapLocked() == gapOnItsWay && time.Since(q.since) < q.maxWait {
		q.armLocked()
		return
	}
	q.skipGapLocked()
}

// libp2pYamuxStream is the package of go-libp2p's wrapper type of a yamux stream.
const libp2pYamuxStream = "github.com/libp2p/go-libp2p/p2p/muxer/yamux"

var yamuxStreamSize = reflect.TypeOf((*yamux.Stream)(nil)).Elem().Size()

// streamLayout is a stream type whose multiplexer number can be read: the wrapper's type,
// the index of its "stream" field and the type of the yamux stream that field holds.
type streamLayout struct {
	outer, inner reflect.Type
	field        []int
}

// knownLayout is the layout last found. A host hands out one stream type, so the lookups
// by name (slow, and deep enough to grow a fresh goroutine's stack) run once, not for
// every stream.
var knownLayout atomic.Pointer[streamLayout]

// muxedStreamID is the multiplexer's number of the stream: the library keeps it inside
// its own stream type and does not expose it, so it is read through reflection. False
// when the stream is not a yamux stream of the known layout (the caller then does
// without the order).
func muxedStreamID(s network.Stream) (uint32, bool) {
	v := reflect.ValueOf(s)
	if v.Kind() != reflect.Pointer || v.IsNil() || v.Elem().Kind() != reflect.Struct {
		return 0, false
	}
	l := knownLayout.Load()
	if l == nil || l.outer != v.Type() {
		if l = learnLayout(v); l == nil {
			return 0, false
		}
	}
	inner, ok := heldStream(v, l.field)
	if !ok || inner.Type() != l.inner || inner.IsNil() {
		return 0, false
	}
	// The wrapper is declared as the yamux stream type itself, so the pointer is one.
	return (*yamux.Stream)(inner.UnsafePointer()).StreamID(), true
}

// learnLayout checks by name that the stream v holds a yamux stream of the known layout,
// and keeps its layout; nil when it does not.
func learnLayout(v reflect.Value) *streamLayout {
	sf, ok := v.Type().Elem().FieldByName("stream")
	if !ok {
		return nil
	}
	inner, ok := heldStream(v, sf.Index)
	if !ok || inner.Kind() != reflect.Pointer || inner.IsNil() || inner.Type().Elem().PkgPath() != libp2pYamuxStream ||
		inner.Type().Elem().Kind() != reflect.Struct || inner.Type().Elem().Size() != yamuxStreamSize {
		return nil
	}
	l := &streamLayout{outer: v.Type(), inner: inner.Type(), field: sf.Index}
	knownLayout.Store(l)
	return l
}

// heldStream is the value in the wrapper v's interface field at index; false when there is
// no such field or it holds nothing.
func heldStream(v reflect.Value, index []int) (reflect.Value, bool) {
	f, err := v.Elem().FieldByIndexErr(index)
	if err != nil || f.Kind() != reflect.Interface || f.IsNil() {
		return reflect.Value{}, false
	}
	return f.Elem(), true
}
