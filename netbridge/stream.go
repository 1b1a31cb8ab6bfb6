package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"errors"
	"io"
	"net"
	"os"
	"time"
	"unsafe"

	"github.com/libp2p/go-libp2p/core/network"
)

type bstream struct {
	id   int64
	s    network.Stream
	host *bhost
	// reply carries the C++ handler's answer of an inbound JSON exchange; nil otherwise.
	reply chan jsonReply
}

func getStream(s C.int64_t) (*bstream, bool) {
	return getAs[*bstream](int64(s))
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

// readInto finds the stream and sets its read deadline: the stream and the caller's buffer,
// or no stream and what to return at once (a closed handle's error, or 0 for no room).
func readInto(s C.int64_t, buf unsafe.Pointer, capacity C.int64_t, timeoutMs C.int64_t,
	errOut **C.char) (*bstream, []byte, C.int64_t) {
	bs, ok := getStream(s)
	if !ok {
		setOut(errOut, closedStream)
		return nil, nil, C.NB_ERR_CLOSED
	}
	if capacity <= 0 {
		return nil, nil, 0
	}
	_ = bs.s.SetReadDeadline(time.Now().Add(ms(timeoutMs)))
	return bs, unsafe.Slice((*byte)(buf), int(capacity)), 0
}

// nb_stream_read reads up to cap bytes into buf, waiting at most timeout_ms. Returns the
// byte count, 0 at the end of the stream, or a negative code with *err set.
//
//export nb_stream_read
func nb_stream_read(s C.int64_t, buf unsafe.Pointer, capacity C.int64_t, timeoutMs C.int64_t, errOut **C.char) C.int64_t {
	bs, dst, early := readInto(s, buf, capacity, timeoutMs, errOut)
	if bs == nil {
		return early
	}
	for {
		n, err := bs.s.Read(dst)
		if n > 0 {
			return C.int64_t(n)
		}
		if err == io.EOF {
			return 0
		}
		if err != nil {
			return ioResult(err, errOut)
		}
		// (0, nil) carries nothing; read again until data, the end or the deadline.
	}
}

// nb_stream_read_fill reads into buf until it holds cap bytes, the stream ends or
// timeout_ms passes: one crossing for what would be many reads of a frame each. Returns the
// byte count, less than cap when the stream ended, failed or timed out after some bytes (the
// next call meets the end or the error again); 0 at the end of the stream; or a negative
// code with *err set when it failed before any byte.
//
//export nb_stream_read_fill
func nb_stream_read_fill(s C.int64_t, buf unsafe.Pointer, capacity C.int64_t, timeoutMs C.int64_t,
	errOut **C.char) C.int64_t {
	bs, dst, early := readInto(s, buf, capacity, timeoutMs, errOut)
	if bs == nil {
		return early
	}
	got := 0
	for got < len(dst) {
		n, err := bs.s.Read(dst[got:])
		got += n
		if err == nil {
			continue
		}
		if got > 0 {
			// The stream's end and its errors stay: the next read meets them again.
			return C.int64_t(got)
		}
		if err == io.EOF {
			return 0
		}
		return ioResult(err, errOut)
	}
	return C.int64_t(got)
}

// nb_stream_write writes all len bytes, waiting at most timeout_ms. Returns len, or a
// negative code with *err set.
//
//export nb_stream_write
func nb_stream_write(s C.int64_t, buf unsafe.Pointer, length C.int64_t, timeoutMs C.int64_t, errOut **C.char) C.int64_t {
	bs, ok := getStream(s)
	if !ok {
		setOut(errOut, closedStream)
		return C.NB_ERR_CLOSED
	}
	if length <= 0 {
		return 0
	}
	_ = bs.s.SetWriteDeadline(time.Now().Add(ms(timeoutMs)))
	n, err := bs.s.Write(unsafe.Slice((*byte)(buf), int(length)))
	if err != nil {
		return ioResult(err, errOut)
	}
	return C.int64_t(n)
}

// nb_stream_close_write ends the sending half; the peer reads the end of the stream.
//
//export nb_stream_close_write
func nb_stream_close_write(s C.int64_t) *C.char {
	bs, ok := getStream(s)
	if !ok {
		return cstr(closedStream)
	}
	return errText(bs.s.CloseWrite())
}

func takeStream(s C.int64_t) (*bstream, bool) {
	bs, ok := handles.take(int64(s)).(*bstream)
	if ok {
		bs.host.dropStream(bs.id)
	}
	return bs, ok
}

// nb_stream_close closes both halves and releases the handle. Idempotent.
//
//export nb_stream_close
func nb_stream_close(s C.int64_t) *C.char {
	bs, ok := takeStream(s)
	if !ok {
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
