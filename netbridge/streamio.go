package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"errors"
	"io"
	"sync"
	"time"
)

// Byte streams held by C++ move their bytes through goroutines of their own, so that a
// C++ thread's read or write seldom waits at all, and when it must, it waits on a
// completion rather than inside Go:
//   - a read-ahead goroutine reads what the peer sends into a bounded buffer; a read takes
//     from it, or leaves a pending read that the goroutine fills and completes;
//   - a write copies its bytes into a bounded queue that a drain goroutine writes out in
//     order; only a writer that finds the queue over its limit waits, for room.
// Ending the writing half and closing go through the queue too, after the bytes before
// them, so nothing queued is cut off.

const (
	// What the read-ahead holds before it stops reading; the peer's flow control then
	// holds the rest back.
	readAheadLimit = 1 << 20
	// The read-ahead's first buffer; it doubles while reads fill it, up to readChunkMax,
	// so that a quiet stream holds little memory and a busy one reads in large pieces.
	readChunkMin = 4 << 10
	readChunkMax = 256 << 10
	// Bytes queued for writing beyond which a writer waits for room.
	writeQueueLimit = 1 << 20
)

// Buffers of the write queue and the read-ahead, pooled by power-of-two size up to 1 MiB
// (bulk copies would otherwise allocate, and collect, a buffer per write).
var bufferPools [21]sync.Pool

func sizeClass(n int) int {
	c := 0
	for (1 << c) < n {
		c++
	}
	return c
}

// getBuffer is a buffer of length n, from the pool when n is at most 1 MiB.
func getBuffer(n int) []byte {
	c := sizeClass(n)
	if c >= len(bufferPools) {
		return make([]byte, n)
	}
	if p, ok := bufferPools[c].Get().(*[]byte); ok {
		return (*p)[:n]
	}
	return make([]byte, n, 1<<c)
}

// putBuffer gives back a buffer of getBuffer that nothing refers to any more.
func putBuffer(b []byte) {
	c := sizeClass(cap(b))
	if c >= len(bufferPools) || cap(b) != 1<<c {
		return
	}
	b = b[:cap(b)]
	bufferPools[c].Put(&b)
}

var errWriteClosed = errors.New("write on a stream whose writing half is closed")

var errConcurrentRead = errors.New("another read is already waiting on this stream")

// streamIO is the read-ahead and the write queue of one stream, made on first use.
type streamIO struct {
	bs *bstream
	mu sync.Mutex

	// Reading: chunks read ahead (the first from roff on) and their byte count; what
	// ended the reading, met once they are taken (io.EOF at the end of the stream).
	rchunks [][]byte
	roff    int
	rbytes  int
	rerr    error
	reading bool
	room    *sync.Cond // the read-ahead waits on it while the buffer is full
	want    *pendingRead
	// released: the handle was closed or reset; the read-ahead stops.
	released bool

	// Writing: the queue in order and its byte count; the first failure, which every
	// later write meets; whether the drain goroutine runs; who waits for room or for the
	// queue to empty.
	wq       []writeItem
	wbytes   int
	werr     error
	draining bool
	wclosed  bool // the writing half was ended (or the stream closed)
	waiters  []drainWaiter
}

type pendingRead struct {
	dst   []byte // C memory, valid until the completion
	got   int
	fill  bool
	token C.uint64_t
	timer *time.Timer
}

type writeKind int

const (
	writeData writeKind = iota
	writeCloseWrite
	writeClose
)

type writeItem struct {
	kind     writeKind
	data     []byte
	deadline time.Time
}

type drainWaiter struct {
	token C.uint64_t
	all   bool // waits for an empty queue rather than for room
}

// outcome is a completion handed over once the lock is released: completing calls into
// C++, which must never run under one of our locks.
type outcome struct {
	token  C.uint64_t
	status C.int
	value  int64
	text   string
}

func deliver(outs []outcome) {
	for _, o := range outs {
		var data []byte
		if o.text != "" {
			data = []byte(o.text)
		}
		complete(o.token, o.status, o.value, data)
	}
}

func failure(token C.uint64_t, err error) outcome {
	status := C.int(C.NB_ERR)
	if isTimeout(err) {
		status = C.NB_ERR_TIMEOUT
	}
	return outcome{token: token, status: status, text: err.Error()}
}

// io is the stream's reading and writing state, made on first use.
func (bs *bstream) io() *streamIO {
	bs.ioOnce.Do(func() {
		sio := &streamIO{bs: bs}
		sio.room = sync.NewCond(&sio.mu)
		bs.sio.Store(sio)
	})
	return bs.sio.Load()
}

// ---- reading ----

// take copies buffered bytes into dst; the caller holds mu.
func (sio *streamIO) take(dst []byte) int {
	n := 0
	for n < len(dst) && len(sio.rchunks) > 0 {
		head := sio.rchunks[0]
		k := copy(dst[n:], head[sio.roff:])
		n += k
		sio.roff += k
		if sio.roff == len(head) {
			putBuffer(head)
			sio.rchunks[0] = nil
			sio.rchunks = sio.rchunks[1:]
			sio.roff = 0
		}
	}
	if n > 0 {
		sio.rbytes -= n
		sio.room.Signal()
	}
	return n
}

// endOfReading is what a read that got nothing returns once the reading has ended: the
// end of the stream (status 0, no bytes) or its failure. The caller holds mu.
func (sio *streamIO) endOfReading(token C.uint64_t) outcome {
	if sio.rerr == io.EOF {
		return outcome{token: token}
	}
	return failure(token, sio.rerr)
}

// read serves one read of dst: at once from the buffer or the end already met
// (pending false), or by a pending read completed through token. A filling read waits
// for all of dst unless the stream ends, fails or the deadline passes after some bytes.
func (sio *streamIO) read(dst []byte, fill bool, timeout time.Duration, token C.uint64_t) (n int, pending bool, err error) {
	sio.mu.Lock()
	defer sio.mu.Unlock()
	if sio.want != nil {
		return 0, false, errConcurrentRead
	}
	got := sio.take(dst)
	if got == len(dst) || (got > 0 && !fill) {
		return got, false, nil
	}
	if sio.rerr != nil {
		if got > 0 || sio.rerr == io.EOF {
			return got, false, nil
		}
		return 0, false, sio.rerr
	}
	w := &pendingRead{dst: dst, got: got, fill: fill, token: token}
	sio.want = w
	w.timer = time.AfterFunc(timeout, func() { sio.expire(w) })
	sio.startReading()
	return 0, true, nil
}

// startReading starts the read-ahead unless it runs or the reading has ended; the caller
// holds mu.
func (sio *streamIO) startReading() {
	if !sio.reading && sio.rerr == nil && !sio.released {
		sio.reading = true
		go sio.readAhead()
	}
}

// readEarly starts the read-ahead before anyone reads.
func (sio *streamIO) readEarly() {
	sio.mu.Lock()
	sio.startReading()
	sio.mu.Unlock()
}

// expire ends a pending read whose deadline passed, with what it got or a time-out.
func (sio *streamIO) expire(w *pendingRead) {
	sio.mu.Lock()
	if sio.want != w {
		sio.mu.Unlock()
		return
	}
	sio.want = nil
	o := outcome{token: w.token, value: int64(w.got)}
	if w.got == 0 {
		o = outcome{token: w.token, status: C.NB_ERR_TIMEOUT, text: "i/o deadline reached"}
	}
	sio.mu.Unlock()
	deliver([]outcome{o})
}

// finishRead ends the pending read w with what it got, or with the end or failure that
// stopped the reading. The caller holds mu.
func (sio *streamIO) finishRead(w *pendingRead) outcome {
	sio.want = nil
	w.timer.Stop()
	if w.got > 0 || sio.rerr == nil {
		return outcome{token: w.token, value: int64(w.got)}
	}
	return sio.endOfReading(w.token)
}

// arrive hands fresh bytes to the pending read and buffers the rest; it reports whether
// buf is kept by the buffer. The caller holds mu.
func (sio *streamIO) arrive(buf []byte, outs []outcome) (bool, []outcome) {
	if w := sio.want; w != nil {
		k := copy(w.dst[w.got:], buf)
		w.got += k
		buf = buf[k:]
		if !w.fill || w.got == len(w.dst) {
			outs = append(outs, sio.finishRead(w))
		}
	}
	if len(buf) == 0 {
		return false, outs
	}
	sio.rchunks = append(sio.rchunks, buf)
	sio.rbytes += len(buf)
	return true, outs
}

// readAhead reads the stream until it ends, fails or its handle is released, keeping at
// most about readAheadLimit bytes that nobody has taken yet.
func (sio *streamIO) readAhead() {
	size := readChunkMin
	var spare []byte
	for {
		sio.mu.Lock()
		for sio.rbytes >= readAheadLimit && !sio.released {
			sio.room.Wait()
		}
		if sio.released {
			sio.reading = false
			sio.mu.Unlock()
			return
		}
		sio.mu.Unlock()

		buf := spare
		spare = nil
		if len(buf) != size {
			if buf != nil {
				putBuffer(buf)
			}
			buf = getBuffer(size)
		}
		n, err := sio.bs.s.Read(buf)

		var outs []outcome
		sio.mu.Lock()
		if n > 0 {
			var kept bool
			kept, outs = sio.arrive(buf[:n], outs)
			if !kept {
				spare = buf
			}
			if n == size && size < readChunkMax {
				size *= 2
			}
		}
		if err != nil {
			sio.rerr = err
			sio.reading = false
			if w := sio.want; w != nil {
				outs = append(outs, sio.finishRead(w))
			}
		}
		sio.mu.Unlock()
		deliver(outs)
		if err != nil {
			return
		}
	}
}

// release stops the read-ahead and fails a pending read: the handle is gone.
func (sio *streamIO) release() {
	var outs []outcome
	sio.mu.Lock()
	sio.released = true
	sio.room.Broadcast()
	if w := sio.want; w != nil {
		sio.want = nil
		w.timer.Stop()
		if w.got > 0 {
			outs = append(outs, outcome{token: w.token, value: int64(w.got)})
		} else {
			outs = append(outs, outcome{token: w.token, status: C.NB_ERR_CLOSED, text: closedStream})
		}
	}
	sio.mu.Unlock()
	deliver(outs)
}

// ---- writing ----

// write queues a copy of data; it reports whether the writer must wait for room (then
// token completes once there is room or the queue failed). Fails with the queue's first
// failure.
func (sio *streamIO) write(data []byte, timeout time.Duration, token C.uint64_t) (pending bool, err error) {
	sio.mu.Lock()
	defer sio.mu.Unlock()
	if sio.werr != nil {
		return false, sio.werr
	}
	if sio.wclosed {
		return false, errWriteClosed
	}
	buf := getBuffer(len(data))
	copy(buf, data)
	sio.enqueue(writeItem{kind: writeData, data: buf, deadline: time.Now().Add(timeout)})
	if sio.wbytes <= writeQueueLimit {
		return false, nil
	}
	sio.waiters = append(sio.waiters, drainWaiter{token: token})
	return true, nil
}

// enqueue appends to the queue and starts the drain goroutine; the caller holds mu.
func (sio *streamIO) enqueue(it writeItem) {
	sio.wq = append(sio.wq, it)
	sio.wbytes += len(it.data)
	if !sio.draining {
		sio.draining = true
		go sio.drain()
	}
}

// flush reports whether the queue still holds bytes (then token completes once it is
// empty, or failed); fails at once with the queue's first failure.
func (sio *streamIO) flush(token C.uint64_t) (pending bool, err error) {
	sio.mu.Lock()
	defer sio.mu.Unlock()
	if sio.werr != nil {
		return false, sio.werr
	}
	if !sio.draining {
		return false, nil
	}
	sio.waiters = append(sio.waiters, drainWaiter{token: token, all: true})
	return true, nil
}

// finishing queues the end of the writing half or the close after what is queued; it
// reports false when the queue is idle, and the caller does it at once. Writes after it
// fail.
func (sio *streamIO) finishing(kind writeKind) bool {
	sio.mu.Lock()
	defer sio.mu.Unlock()
	sio.wclosed = true
	if !sio.draining {
		return false
	}
	sio.wq = append(sio.wq, writeItem{kind: kind})
	return true
}

// wake collects the waiters the queue's state now satisfies; the caller holds mu.
func (sio *streamIO) wake(outs []outcome) []outcome {
	kept := sio.waiters[:0]
	for _, w := range sio.waiters {
		switch {
		case sio.werr != nil:
			outs = append(outs, failure(w.token, sio.werr))
		case !sio.draining || (!w.all && sio.wbytes <= writeQueueLimit):
			outs = append(outs, outcome{token: w.token})
		default:
			kept = append(kept, w)
		}
	}
	for i := len(kept); i < len(sio.waiters); i++ {
		sio.waiters[i] = drainWaiter{}
	}
	sio.waiters = kept
	return outs
}

func (sio *streamIO) drain() {
	s := sio.bs.s
	for {
		sio.mu.Lock()
		if len(sio.wq) == 0 {
			sio.draining = false
			outs := sio.wake(nil)
			sio.mu.Unlock()
			deliver(outs)
			return
		}
		it := sio.wq[0]
		sio.wq[0] = writeItem{}
		sio.wq = sio.wq[1:]
		sio.mu.Unlock()

		var err error
		switch it.kind {
		case writeData:
			_ = s.SetWriteDeadline(it.deadline)
			_, err = s.Write(it.data)
			putBuffer(it.data)
		case writeCloseWrite:
			err = s.CloseWrite()
		case writeClose:
			err = s.Close()
		}

		sio.mu.Lock()
		sio.wbytes -= len(it.data)
		if err != nil && sio.werr == nil {
			sio.werr = err
		}
		if sio.werr != nil {
			// Nothing after a failure is written; a queued close still frees the stream.
			closeLater := false
			for _, q := range sio.wq {
				closeLater = closeLater || q.kind == writeClose
			}
			sio.wq, sio.wbytes, sio.draining = nil, 0, false
			outs := sio.wake(nil)
			sio.mu.Unlock()
			if closeLater {
				_ = s.Reset()
			}
			deliver(outs)
			return
		}
		outs := sio.wake(nil)
		sio.mu.Unlock()
		deliver(outs)
	}
}
