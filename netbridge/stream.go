package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"errors"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"unsafe"

	"github.com/libp2p/go-libp2p/core/network"
)

type bstream struct {
	id   int64
	s    network.Stream
	host *bhost
	// reply carries the C++ handler's answer of an inbound JSON exchange; nil otherwise.
	reply chan jsonReply
	// The read-ahead and write queue of a stream C++ reads or writes (streamio.go).
	ioOnce sync.Once
	sio    atomic.Pointer[streamIO]
}

func getStream(s C.int64_t) (*bstream, bool) {
	return getAs[*bstream](int64(s))
}

// openStream is the stream of a handle that is still open; otherwise *errOut is set and
// the result is nil.
func openStream(s C.int64_t, errOut **C.char) *bstream {
	bs, ok := getStream(s)
	if !ok {
		setOut(errOut, closedStream)
		return nil
	}
	return bs
}

func isTimeout(err error) bool {
	if errors.Is(err, os.ErrDeadlineExceeded) {
		return true
	}
	var ne net.Error
	return errors.As(err, &ne) && ne.Timeout()
}

// ioResult sets *errOut for a failed read or write and returns its code.
func ioResult(err error, errOut **C.char) C.int64_t {
	setOut(errOut, err.Error())
	if isTimeout(err) {
		return C.NB_ERR_TIMEOUT
	}
	return C.NB_ERR
}

const closedStream = "stream closed"

// nb_stream_read reads into buf (cap bytes), waiting at most timeout_ms. Bytes the
// read-ahead holds, or the end or failure it met, are returned at once: a byte count, 0
// at the end of the stream, or a negative code with *err set. Otherwise the read waits:
// NB_PENDING is returned and token completes with the byte count as value (status 0; 0
// bytes at the end), or with an error code and text. buf must stay valid until then.
// With fill set the read returns only once buf is full, unless the stream ends, fails or
// times out after some bytes (those bytes are returned; the next read meets the rest).
//
//export nb_stream_read
func nb_stream_read(s C.int64_t, buf unsafe.Pointer, capacity C.int64_t, timeoutMs C.int64_t, fill C.int,
	token C.uint64_t, errOut **C.char) C.int64_t {
	bs := openStream(s, errOut)
	if bs == nil {
		return C.NB_ERR_CLOSED
	}
	if capacity <= 0 {
		return 0
	}
	n, pending, err := bs.io().read(unsafe.Slice((*byte)(buf), int(capacity)), fill != 0, ms(timeoutMs), token)
	switch {
	case pending:
		return C.NB_PENDING
	case err != nil:
		return ioResult(err, errOut)
	}
	return C.int64_t(n)
}

// nb_stream_write queues a copy of the len bytes, to be written within timeout_ms.
// Returns 0 when the queue has room for more, NB_PENDING when it is over its limit (token
// then completes, status 0, once there is room; the writer waits for it before writing
// again), or a negative code with *err set: the stream is closed, or an earlier write
// failed and nothing more is written.
//
//export nb_stream_write
func nb_stream_write(s C.int64_t, buf unsafe.Pointer, length C.int64_t, timeoutMs C.int64_t, token C.uint64_t,
	errOut **C.char) C.int64_t {
	bs := openStream(s, errOut)
	if bs == nil {
		return C.NB_ERR_CLOSED
	}
	if length <= 0 {
		return 0
	}
	pending, err := bs.io().write(unsafe.Slice((*byte)(buf), int(length)), ms(timeoutMs), token)
	switch {
	case err != nil:
		return ioResult(err, errOut)
	case pending:
		return C.NB_PENDING
	}
	return 0
}

// nb_stream_flush: 0 when every queued byte has been written, NB_PENDING when some are
// still queued (token completes, status 0, once all are written, or with the failure),
// or a negative code with *err set when a write failed.
//
//export nb_stream_flush
func nb_stream_flush(s C.int64_t, token C.uint64_t, errOut **C.char) C.int64_t {
	bs := openStream(s, errOut)
	if bs == nil {
		return C.NB_ERR_CLOSED
	}
	sio := bs.sio.Load()
	if sio == nil {
		return 0
	}
	pending, err := sio.flush(token)
	switch {
	case err != nil:
		return ioResult(err, errOut)
	case pending:
		return C.NB_PENDING
	}
	return 0
}

// nb_stream_close_write ends the sending half after the queued bytes; the peer reads
// the end of the stream.
//
//export nb_stream_close_write
func nb_stream_close_write(s C.int64_t) *C.char {
	bs, ok := getStream(s)
	if !ok {
		return cstr(closedStream)
	}
	if bs.io().finishing(writeCloseWrite) {
		return nil
	}
	return errText(bs.s.CloseWrite())
}

func takeStream(s C.int64_t) (*bstream, bool) {
	bs, ok := handles.take(int64(s)).(*bstream)
	if ok {
		bs.host.dropStream(bs.id)
		bs.releaseIO()
	}
	return bs, ok
}

// releaseIO stops the stream's read-ahead once its handle is gone.
func (bs *bstream) releaseIO() {
	if sio := bs.sio.Load(); sio != nil {
		sio.release()
	}
}

// nb_stream_close releases the handle and closes both halves, after the queued bytes
// (nb_stream_flush first to learn whether they were written). Idempotent.
//
//export nb_stream_close
func nb_stream_close(s C.int64_t) *C.char {
	bs, ok := takeStream(s)
	if !ok {
		return nil
	}
	if sio := bs.sio.Load(); sio != nil && sio.finishing(writeClose) {
		return nil
	}
	return errText(bs.s.Close())
}

// nb_stream_reset aborts the stream and releases the handle. Idempotent.
//
//export nb_stream_reset
func nb_stream_reset(s C.int64_t) *C.char {
	bs, ok := takeStream(s)
	if !ok {
		return nil
	}
	return errText(bs.s.Reset())
}

// nb_stream_info: the stream's protocol, remote peer ID and remote multiaddr.
//
//export nb_stream_info
func nb_stream_info(s C.int64_t, proto **C.char, peerOut **C.char, addr **C.char) *C.char {
	bs, ok := getStream(s)
	if !ok {
		return cstr(closedStream)
	}
	c := bs.s.Conn()
	setOut(proto, string(bs.s.Protocol()))
	setOut(peerOut, c.RemotePeer().String())
	setOut(addr, c.RemoteMultiaddr().String())
	return nil
}
