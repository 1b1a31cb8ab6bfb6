package main

/*
#include <stdlib.h>
#include "callbacks_internal.h"
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"io"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	yamuxmux "github.com/libp2p/go-libp2p/p2p/muxer/yamux"
)

// Operations that C++ threads start and never wait inside: each call checks its
// arguments, starts the work on a goroutine of its own and returns at once; the
// goroutine hands the outcome back through the `complete` callback, exactly once. A call
// that returns an error text started nothing and completes nothing.
//
// Memory handed in by such a call (a request, data to send) must stay valid until the
// completion arrives: the goroutine reads it in place.

const noFullConnection = "no full connection to peer"

// complete hands an outcome to the waiter of token. data is passed in place: the
// callback copies what it keeps.
func complete(token C.uint64_t, status C.int, value int64, data []byte) {
	var p *C.char
	if len(data) > 0 {
		p = (*C.char)(unsafe.Pointer(&data[0]))
	}
	C.nb_call_complete(token, status, C.int64_t(value), p, C.int64_t(len(data)))
}

func completeErr(token C.uint64_t, status C.int, err error) {
	complete(token, status, 0, []byte(err.Error()))
}

// cBytes views C memory as a byte slice without copying (nil for none).
func cBytes(buf unsafe.Pointer, length C.int64_t) []byte {
	if buf == nil || length <= 0 {
		return nil
	}
	return unsafe.Slice((*byte)(buf), int(length))
}

// opener is a checked open request: the host, the peer and the protocols in order.
type opener struct {
	bh   *bhost
	p    peer.ID
	pids []protocol.ID
}

func newOpener(h C.int64_t, peerText *C.char, protos *C.char) (opener, error) {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return opener{}, err
	}
	list := splitList(C.GoString(protos))
	if len(list) == 0 {
		return opener{}, errors.New("no protocol given")
	}
	pids := make([]protocol.ID, len(list))
	for i, s := range list {
		pids[i] = protocol.ID(s)
	}
	return opener{bh: bh, p: p, pids: pids}, nil
}

// open opens a stream for the first protocol the peer supports and registers it with
// its host (so closing the host resets it). Without allowLimited only a full connection
// will do: a peer reachable only through a relay circuit fails with "no full connection
// to peer", also when the dial made for this open reached it only that way.
func (o opener) open(timeout time.Duration, allowLimited bool) (*bstream, error) {
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	defer cancel()
	if allowLimited {
		ctx = network.WithAllowLimitedConn(ctx, "quorvane")
	}
	return o.openIn(ctx, allowLimited)
}

// openIn is open under ctx, which carries the deadline (and, with allowLimited, the
// permission for relayed connections).
func (o opener) openIn(ctx context.Context, allowLimited bool) (*bstream, error) {
	if !allowLimited && o.bh.h.Network().Connectedness(o.p) == network.Limited {
		return nil, errors.New(noFullConnection)
	}
	s, err := o.bh.h.NewStream(ctx, o.p, o.pids...)
	if err != nil {
		if errors.Is(err, network.ErrLimitedConn) {
			return nil, errors.New(noFullConnection)
		}
		return nil, err
	}
	if !allowLimited && s.Conn().Stat().Limited {
		_ = s.Reset()
		return nil, errors.New(noFullConnection)
	}
	bs, err := o.bh.addStream(s)
	if err != nil {
		_ = s.Reset()
		return nil, err
	}
	return bs, nil
}

// release forgets the stream's handle and closes (or resets) it.
func (bs *bstream) release(reset bool) {
	if taken, ok := takeStream(C.int64_t(bs.id)); ok {
		if reset {
			_ = taken.s.Reset()
		} else {
			_ = taken.s.Close()
		}
	}
}

// nb_host_new_stream opens a stream to the peer for the first of the protocols
// ('\n'-joined) it supports, dialling its peerstore addresses when not connected
// (relayed connections only with allow_limited). Completes with the stream handle as
// value and "<protocol>\n<remote multiaddr>" as data, or NB_SEND_OPEN_FAILED.
//
//export nb_host_new_stream
func nb_host_new_stream(h C.int64_t, peerText *C.char, protos *C.char, timeoutMs C.int64_t, allowLimited C.int,
	token C.uint64_t) *C.char {
	o, err := newOpener(h, peerText, protos)
	if err != nil {
		return errText(err)
	}
	go func() {
		bs, err := o.open(ms(timeoutMs), allowLimited != 0)
		if err != nil {
			completeErr(token, C.NB_SEND_OPEN_FAILED, err)
			return
		}
		info := string(bs.s.Protocol()) + "\n" + bs.s.Conn().RemoteMultiaddr().String()
		complete(token, C.NB_SEND_OK, bs.id, []byte(info))
	}()
	return nil
}

// nb_host_connect connects to the peer, first adding the given addresses ('\n'-joined,
// may be empty) to the peerstore. Completes at once when already connected, a relayed
// connection included; NB_SEND_OPEN_FAILED with the error otherwise.
//
//export nb_host_connect
func nb_host_connect(h C.int64_t, peerText *C.char, addrs *C.char, timeoutMs C.int64_t, token C.uint64_t) *C.char {
	bh, p, as, err := hostPeerAddrs(h, peerText, addrs)
	if err != nil {
		return errText(err)
	}
	go func() {
		ctx, cancel := limitedCtx(timeoutMs)
		defer cancel()
		if err := bh.h.Connect(ctx, peer.AddrInfo{ID: p, Addrs: as}); err != nil {
			completeErr(token, C.NB_SEND_OPEN_FAILED, err)
			return
		}
		complete(token, C.NB_SEND_OK, 0, nil)
	}()
	return nil
}

// nb_host_send_and_close opens a stream as nb_host_new_stream does (relayed connections
// allowed) within open_timeout_ms; writes the len bytes under a deadline of
// write_timeout_ms counted from the moment the stream is open (0: the open's own
// deadline); then closes the stream, both halves, whether or not the write succeeded.
// Completes with NB_SEND_OK, NB_SEND_OPEN_FAILED or NB_SEND_WRITE_FAILED; the close's
// own outcome is not reported.
//
//export nb_host_send_and_close
func nb_host_send_and_close(h C.int64_t, peerText *C.char, protos *C.char, buf unsafe.Pointer, length C.int64_t,
	openTimeoutMs C.int64_t, writeTimeoutMs C.int64_t, token C.uint64_t) *C.char {
	o, err := newOpener(h, peerText, protos)
	if err != nil {
		return errText(err)
	}
	data := cBytes(buf, length)
	go func() {
		status, text := o.sendAndClose(data, openTimeoutMs, writeTimeoutMs)
		if status != C.NB_SEND_OK {
			complete(token, status, 0, []byte(text))
			return
		}
		complete(token, C.NB_SEND_OK, 0, nil)
	}()
	return nil
}

// nb_host_send_each is nb_host_send_and_close to each peer of a '\n'-joined list at once:
// one call and one completion for a whole fan-out, the copies running side by side on
// goroutines. Completes with NB_SEND_OK when every copy has ended, and as data one line per
// listed peer, in order: its status code, a space and the error text (empty on success;
// newlines in it become spaces). A peer ID that does not parse gets NB_SEND_OPEN_FAILED.
//
//export nb_host_send_each
func nb_host_send_each(h C.int64_t, peersText *C.char, protos *C.char, buf unsafe.Pointer, length C.int64_t,
	openTimeoutMs C.int64_t, writeTimeoutMs C.int64_t, token C.uint64_t) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	list := splitList(C.GoString(protos))
	if len(list) == 0 {
		return errText(errors.New("no protocol given"))
	}
	pids := make([]protocol.ID, len(list))
	for i, s := range list {
		pids[i] = protocol.ID(s)
	}
	targets := strings.Split(C.GoString(peersText), "\n")
	if len(targets) > 0 && targets[len(targets)-1] == "" {
		targets = targets[:len(targets)-1]
	}
	data := cBytes(buf, length)
	go func() {
		// Every copy starts now with the same open deadline, so one context serves them all.
		ctx, cancel := limitedCtx(openTimeoutMs)
		defer cancel()
		statuses := make([]C.int, len(targets))
		errs := make([]string, len(targets))
		var ready []int // copies that can go out without waiting on the peer
		peers := make([]peer.ID, len(targets))
		var wg sync.WaitGroup
		for i, text := range targets {
			p, err := peer.Decode(strings.TrimSpace(text))
			if err != nil {
				statuses[i], errs[i] = C.NB_SEND_OPEN_FAILED, fmt.Sprintf("invalid peer ID %q: %v", text, err)
				continue
			}
			peers[i] = p
			o := opener{bh: bh, p: p, pids: pids}
			if o.canAnnounce() {
				ready = append(ready, i)
				continue
			}
			// A dial or a negotiation waits on the peer: such a copy runs on its own.
			wg.Add(1)
			go func(i int, o opener) {
				defer wg.Done()
				statuses[i], errs[i] = o.sendAndCloseIn(ctx, data, writeTimeoutMs, false)
			}(i, o)
		}
		announced := newAnnouncedCopies(data)
		runInTurn(len(ready), fanOutStall, func(k int) {
			i := ready[k]
			o := opener{bh: bh, p: peers[i], pids: pids}
			statuses[i], errs[i] = o.sendAnnounced(ctx, announced, writeTimeoutMs)
		})
		wg.Wait()
		var out strings.Builder
		for i := range targets {
			fmt.Fprintf(&out, "%d %s\n", int(statuses[i]), strings.ReplaceAll(errs[i], "\n", " "))
		}
		complete(token, C.NB_SEND_OK, 0, []byte(out.String()))
	}()
	return nil
}

// sendAndClose opens a stream (relayed connections allowed), writes data under the write
// deadline (0: the open's own) and closes it; the status and error text of the stage that
// failed, or NB_SEND_OK and "".
func (o opener) sendAndClose(data []byte, openTimeoutMs, writeTimeoutMs C.int64_t) (C.int, string) {
	ctx, cancel := limitedCtx(openTimeoutMs)
	defer cancel()
	return o.sendAndCloseIn(ctx, data, writeTimeoutMs, true)
}

// sendAndCloseIn is sendAndClose with the open under ctx, which carries the open's
// deadline and allows relayed connections; a write deadline of 0 keeps ctx's.
//
// With awaitAccept the close waits, as a stream's close does, until the peer has answered
// the protocol header (or the negotiation's time-out passes), which costs a round trip and
// a parked goroutine per stream. Without it, over yamux, the stream stops reading before
// the write: nothing is read from it, so the close sends the end straight after the data
// and frees the stream, and the peer's answer is dropped on arrival. Yamux does not tell
// the peer that a half stopped reading, so the bytes the peer sees are the same either
// way. Other muxers (QUIC's) do tell it, and a peer told before it answers the header may
// drop the stream, so there the close still waits.
func (o opener) sendAndCloseIn(ctx context.Context, data []byte, writeTimeoutMs C.int64_t, awaitAccept bool) (C.int, string) {
	bs, err := o.openIn(ctx, true)
	if err != nil {
		return C.NB_SEND_OPEN_FAILED, err.Error()
	}
	defer bs.release(false)
	if !awaitAccept && bs.s.Conn().ConnState().StreamMultiplexer == yamuxmux.ID {
		_ = bs.s.CloseRead()
	}
	deadline, _ := ctx.Deadline()
	if writeTimeoutMs > 0 {
		deadline = time.Now().Add(ms(writeTimeoutMs))
	}
	if len(data) > 0 {
		_ = bs.s.SetWriteDeadline(deadline)
		if _, err := bs.s.Write(data); err != nil {
			return C.NB_SEND_WRITE_FAILED, err.Error()
		}
	}
	return C.NB_SEND_OK, ""
}

// nb_host_request runs one request/reply exchange: opens a stream as nb_host_new_stream
// does, writes the len bytes, ends the writing half (NB_REQ_CLOSE_WRITE), reads one JSON
// value of at most reply_limit bytes (NB_REQ_EXPECT_REPLY) and closes the stream; the
// whole exchange within timeout_ms. Completes with NB_SEND_OK and the value's text (no
// whitespace around it; empty without NB_REQ_EXPECT_REPLY), or the stage that failed
// (NB_SEND_OPEN_FAILED, NB_SEND_WRITE_FAILED, NB_SEND_READ_FAILED) with the error. A
// failed exchange resets its stream. A failed read completes with value 1 when nothing
// of the reply had come before the connection to the peer closed: the peer never answered.
// With NB_REQ_HOT the exchange runs on the goroutine left waiting by an earlier one when
// there is one, and its own goroutine waits for the next such exchange afterwards.
//
//export nb_host_request
func nb_host_request(h C.int64_t, peerText *C.char, protos *C.char, buf unsafe.Pointer, length C.int64_t,
	timeoutMs C.int64_t, flags C.int, replyLimit C.int64_t, token C.uint64_t) *C.char {
	o, err := newOpener(h, peerText, protos)
	if err != nil {
		return errText(err)
	}
	data := cBytes(buf, length)
	timeout, limit := ms(timeoutMs), int(replyLimit)
	deadline := time.Now().Add(timeout)
	exchanges.run(func() {
		status, lost, out := o.request(data, deadline, timeout, flags, limit)
		value := int64(0)
		if lost {
			value = 1
		}
		complete(token, status, value, out)
	}, flags&C.NB_REQ_HOT != 0)
	return nil
}

// request runs one exchange for nb_host_request and returns its status with the reply
// (or the error text), and whether a failed read got nothing before the connection closed.
func (o opener) request(data []byte, deadline time.Time, timeout time.Duration, flags C.int, replyLimit int) (C.int, bool, []byte) {
	bs, status, out := o.send(data, deadline, timeout, flags)
	if bs == nil || flags&C.NB_REQ_EXPECT_REPLY == 0 {
		return status, false, out
	}
	return bs.receive(replyLimit)
}

// send opens the stream and writes the request. It returns the stream when a reply is
// to be read; otherwise (done or failed) the stream is released and only the outcome
// comes back.
func (o opener) send(data []byte, deadline time.Time, timeout time.Duration, flags C.int) (*bstream, C.int, []byte) {
	bs, err := o.open(timeout, flags&C.NB_REQ_ALLOW_LIMITED != 0)
	if err != nil {
		return nil, C.NB_SEND_OPEN_FAILED, []byte(err.Error())
	}
	s := bs.s
	_ = s.SetDeadline(deadline)
	if len(data) > 0 {
		if _, err := s.Write(data); err != nil {
			bs.release(true)
			return nil, C.NB_SEND_WRITE_FAILED, []byte(err.Error())
		}
	}
	if flags&C.NB_REQ_CLOSE_WRITE != 0 {
		_ = s.CloseWrite()
	}
	if flags&C.NB_REQ_EXPECT_REPLY == 0 {
		bs.release(false)
		return nil, C.NB_SEND_OK, nil
	}
	return bs, C.NB_SEND_OK, nil
}

// countingReader counts the bytes read through it.
type countingReader struct {
	r io.Reader
	n int
}

func (c *countingReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	c.n += n
	return n, err
}

// receive reads the reply of a sent request and releases the stream. A failed read also
// tells whether the peer sent nothing at all before the connection under the stream closed.
func (bs *bstream) receive(replyLimit int) (C.int, bool, []byte) {
	in := countingReader{r: bs.s}
	reply, err := readJSONValue(&in, replyLimit)
	if err != nil {
		lost := in.n == 0 && bs.s.Conn().IsClosed()
		bs.release(true)
		return C.NB_SEND_READ_FAILED, lost, []byte(err.Error())
	}
	bs.release(false)
	return C.NB_SEND_OK, false, reply
}

// jsonReply is what the C++ handler answered for one inbound JSON exchange.
type jsonReply struct {
	data  []byte
	reset bool
}

// nb_host_set_json_handler serves inbound streams of the protocol: the first JSON value
// (at most limit bytes, within read_timeout_ms) is read here and handed to on_json with
// the read's error if any; the answer given to nb_json_reply is written within
// write_timeout_ms and the stream closed. Replaces an earlier handler of either kind.
//
//export nb_host_set_json_handler
func nb_host_set_json_handler(h C.int64_t, proto *C.char, readTimeoutMs, writeTimeoutMs, limit C.int64_t) *C.char {
	return serveExchanges(h, proto, readJSONValue, readTimeoutMs, writeTimeoutMs, limit)
}

// nb_host_set_message_handler serves inbound streams of the protocol as
// nb_host_set_json_handler does, but what on_json receives is the stream's bytes up to
// its end, or its first limit bytes (the rest is left unread), whatever they are. A
// stream that ends before its first byte fails with "EOF".
//
//export nb_host_set_message_handler
func nb_host_set_message_handler(h C.int64_t, proto *C.char, readTimeoutMs, writeTimeoutMs, limit C.int64_t) *C.char {
	return serveExchanges(h, proto, readMessage, readTimeoutMs, writeTimeoutMs, limit)
}

// serveExchanges routes the protocol's inbound streams to serveJSON with the given reader.
func serveExchanges(h C.int64_t, proto *C.char, read func(io.Reader, int) ([]byte, error),
	readTimeoutMs, writeTimeoutMs, limit C.int64_t) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	readTimeout, writeTimeout, max := ms(readTimeoutMs), ms(writeTimeoutMs), int(limit)
	bh.h.SetStreamHandler(protocol.ID(C.GoString(proto)), func(s network.Stream) {
		bh.serveJSON(s, read, readTimeout, writeTimeout, max)
	})
	return nil
}

// readMessage reads r to its end or to limit bytes, whichever comes first. Any error
// but the end of the stream fails the read, also after some bytes; so does an end
// before the first byte ("EOF").
func readMessage(r io.Reader, limit int) ([]byte, error) {
	buf := make([]byte, limit)
	got := 0
	for got < limit {
		n, err := r.Read(buf[got:])
		got += n
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return nil, err
		}
	}
	if got == 0 {
		return nil, io.EOF
	}
	return buf[:got], nil
}

func (bh *bhost) serveJSON(s network.Stream, read func(io.Reader, int) ([]byte, error),
	readTimeout, writeTimeout time.Duration, limit int) {
	bs, err := bh.addStreamWith(s, make(chan jsonReply, 1))
	if err != nil {
		_ = s.Reset()
		return
	}
	_ = s.SetReadDeadline(time.Now().Add(readTimeout))
	msg, readErr := read(s, limit)
	failed := 0
	if readErr != nil {
		msg, failed = []byte(readErr.Error()), 1
	}
	c := s.Conn()
	limited := 0
	if c.Stat().Limited {
		limited = 1
	}
	var accepted bool
	withCStrings(func(cs []*C.char) {
		var p *C.char
		if len(msg) > 0 {
			p = (*C.char)(unsafe.Pointer(&msg[0]))
		}
		accepted = C.nb_call_on_json(C.int64_t(bh.owner), C.int64_t(bs.id), cs[0], cs[1], cs[2], C.int(limited), p,
			C.int64_t(len(msg)), C.int(failed)) != 0
	}, string(s.Protocol()), c.RemotePeer().String(), c.RemoteMultiaddr().String())
	if !accepted {
		bs.release(true)
		return
	}
	r, ok := awaitReply(bs.reply, bh.done)
	if !ok || r.reset {
		bs.release(true)
		return
	}
	if len(r.data) > 0 {
		_ = s.SetWriteDeadline(time.Now().Add(writeTimeout))
		if _, err := s.Write(r.data); err != nil {
			bs.release(true)
			return
		}
	}
	bs.release(false)
}

// An inbound exchange polls for the handler's answer for up to replySpin before it
// blocks on it: an answer that lands while the goroutine still runs is taken without
// waking it, which would cost a thread hand-off (the answer comes from a C++ thread).
// At most replySpinners exchanges poll at a time, so a flood of streams cannot keep the
// processors busy polling; the others block at once.
const (
	replySpin     = 150 * time.Microsecond
	replySpinners = 2
)

var spinning atomic.Int32

// awaitReply returns the handler's answer, or false once the host closes.
func awaitReply(reply <-chan jsonReply, done <-chan struct{}) (jsonReply, bool) {
	if spinning.Add(1) <= replySpinners {
		r, ok, got := pollReply(reply, done)
		spinning.Add(-1)
		if got {
			return r, ok
		}
	} else {
		spinning.Add(-1)
	}
	select {
	case r := <-reply:
		return r, true
	case <-done:
		return jsonReply{}, false
	}
}

// pollReply polls for replySpin, yielding the processor between looks; got is false when
// nothing came in that time.
func pollReply(reply <-chan jsonReply, done <-chan struct{}) (r jsonReply, ok, got bool) {
	end := time.Now().Add(replySpin)
	for {
		select {
		case r := <-reply:
			return r, true, true
		case <-done:
			return jsonReply{}, false, true
		default:
		}
		if !time.Now().Before(end) {
			return jsonReply{}, false, false
		}
		runtime.Gosched()
	}
}

// nb_json_reply answers an inbound JSON exchange handed over by on_json: with
// NB_REPLY_WRITE the len bytes are copied and written back, then the stream is closed
// (len 0: closed without an answer); with NB_REPLY_RESET it is reset. Never blocks; the
// first answer counts, later ones and answers for unknown exchanges are errors.
//
//export nb_json_reply
func nb_json_reply(exchange C.int64_t, buf unsafe.Pointer, length C.int64_t, flags C.int) *C.char {
	bs, ok := getStream(exchange)
	if !ok || bs.reply == nil {
		return cstr(closedStream)
	}
	r := jsonReply{reset: flags&C.NB_REPLY_RESET != 0}
	if !r.reset {
		r.data = append([]byte(nil), cBytes(buf, length)...)
	}
	select {
	case bs.reply <- r:
		return nil
	default:
		return cstr("exchange already answered")
	}
}
