//go:build quorvane_bench

package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"time"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	"github.com/libp2p/go-libp2p/p2p/net/connmgr"
)

// The pure-Go halves of the bridge benchmark: the same exchanges as the C++ benchmark,
// between two hosts built with the same options, without crossing the C ABI. They are
// measurement tools only; nothing in the program calls them.

const (
	benchBulkProto = "/quorvane/bench/bulk/1.0.0"
	benchRPCProto  = "/quorvane/bench/rpc/1.0.0"
)

func benchPair() (host.Host, host.Host, error) {
	mk := benchHost
	a, err := mk()
	if err != nil {
		return nil, nil, err
	}
	b, err := mk()
	if err != nil {
		a.Close()
		return nil, nil, err
	}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	if err := a.Connect(ctx, peer.AddrInfo{ID: b.ID(), Addrs: b.Addrs()}); err != nil {
		a.Close()
		b.Close()
		return nil, nil, err
	}
	return a, b, nil
}

// unlocked runs fn on a fresh goroutine. A call from C runs on a goroutine locked to the
// calling thread, whose every block costs thread hand-offs a pure Go program never pays.
func unlocked(fn func() error) error {
	done := make(chan error, 1)
	go func() { done <- fn() }()
	return <-done
}

// nb_bench_go_bulk sends total bytes in chunks of chunk bytes over one stream and waits
// for the receiver's one-byte acknowledgement; *seconds receives the elapsed time.
//
//export nb_bench_go_bulk
func nb_bench_go_bulk(total C.int64_t, chunk C.int64_t, seconds *C.double) *C.char {
	a, b, err := benchPair()
	if err != nil {
		return errText(err)
	}
	defer a.Close()
	defer b.Close()
	b.SetStreamHandler(benchBulkProto, func(s network.Stream) {
		buf := make([]byte, 256*1024)
		var got int64
		for {
			n, err := s.Read(buf)
			got += int64(n)
			if err != nil {
				break
			}
		}
		if got == int64(total) {
			_, _ = s.Write([]byte{1})
		}
		_ = s.Close()
	})
	var elapsed time.Duration
	err = unlocked(func() error {
		ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
		defer cancel()
		data := make([]byte, int(chunk))
		start := time.Now()
		s, err := a.NewStream(ctx, b.ID(), benchBulkProto)
		if err != nil {
			return err
		}
		defer s.Close()
		for sent := int64(0); sent < int64(total); {
			n := int64(chunk)
			if rest := int64(total) - sent; rest < n {
				n = rest
			}
			if _, err := s.Write(data[:n]); err != nil {
				return err
			}
			sent += n
		}
		_ = s.CloseWrite()
		ack := make([]byte, 1)
		if _, err := io.ReadFull(s, ack); err != nil {
			return fmt.Errorf("no acknowledgement: %w", err)
		}
		elapsed = time.Since(start)
		return nil
	})
	if err != nil {
		return errText(err)
	}
	*seconds = C.double(elapsed.Seconds())
	return nil
}

// nb_bench_go_rpc runs n request/reply exchanges, each on a new stream: one small JSON
// object each way, the requester closing its writing half after the request and the
// responder closing the stream after the reply. *seconds receives the total time.
//
//export nb_bench_go_rpc
func nb_bench_go_rpc(n C.int64_t, seconds *C.double) *C.char {
	a, b, err := benchPair()
	if err != nil {
		return errText(err)
	}
	defer a.Close()
	defer b.Close()
	b.SetStreamHandler(benchRPCProto, benchServeRPC)
	elapsed, err := benchRounds(a, b.ID(), benchRPCProto, int64(n))
	if err != nil {
		return errText(err)
	}
	*seconds = C.double(elapsed.Seconds())
	return nil
}

// benchServeRPC answers one request with {"ok":true,"echo":<seq>} and closes.
func benchServeRPC(s network.Stream) {
	defer s.Close()
	_ = s.SetDeadline(time.Now().Add(30 * time.Second))
	var req map[string]any
	if err := json.NewDecoder(io.LimitReader(s, 1<<20)).Decode(&req); err != nil {
		_ = s.Reset()
		return
	}
	out, _ := json.Marshal(map[string]any{"ok": true, "echo": req["seq"]})
	_, _ = s.Write(append(out, '\n'))
}

// benchRounds runs one warm-up exchange and then n timed ones from a to p.
func benchRounds(a host.Host, p peer.ID, proto protocol.ID, n int64) (time.Duration, error) {
	one := func(i int64) error {
		ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
		defer cancel()
		s, err := a.NewStream(ctx, p, proto)
		if err != nil {
			return err
		}
		defer s.Close()
		_ = s.SetDeadline(time.Now().Add(30 * time.Second))
		req, _ := json.Marshal(map[string]any{"type": "ping", "seq": i})
		if _, err := s.Write(append(req, '\n')); err != nil {
			return err
		}
		_ = s.CloseWrite()
		var rep map[string]any
		if err := json.NewDecoder(bufio.NewReader(io.LimitReader(s, 1<<20))).Decode(&rep); err != nil {
			return err
		}
		if rep["ok"] != true {
			return errors.New("bad reply")
		}
		return nil
	}
	var elapsed time.Duration
	err := unlocked(func() error {
		if err := one(-1); err != nil { // warm-up: identify and protocol learning
			return err
		}
		start := time.Now()
		for i := int64(0); i < n; i++ {
			if err := one(i); err != nil {
				return err
			}
		}
		elapsed = time.Since(start)
		return nil
	})
	return elapsed, err
}

func benchHost() (host.Host, error) {
	cm, err := connmgr.NewConnManager(50, 200, connmgr.WithGracePeriod(2*time.Minute))
	if err != nil {
		return nil, err
	}
	return libp2p.New(libp2p.ListenAddrStrings("/ip4/127.0.0.1/tcp/0"), coalescingYamux(),
		libp2p.EnableRelay(), libp2p.ConnectionManager(cm), libp2p.EnableHolePunching())
}

// nb_bench_go_responder starts a pure-Go host answering the benchmark's request protocol;
// *out receives its handle (nb_bench_go_stop ends it) and *addr "<peer ID>\n<address>".
//
//export nb_bench_go_responder
func nb_bench_go_responder(out *C.int64_t, addr **C.char) *C.char {
	h, err := benchHost()
	if err != nil {
		return errText(err)
	}
	h.SetStreamHandler(benchRPCProto, benchServeRPC)
	*out = C.int64_t(handles.add(h))
	setOut(addr, h.ID().String()+"\n"+h.Addrs()[0].String())
	return nil
}

// nb_bench_go_stop closes a host made by nb_bench_go_responder.
//
//export nb_bench_go_stop
func nb_bench_go_stop(h C.int64_t) {
	if gh, ok := handles.take(int64(h)).(host.Host); ok {
		_ = gh.Close()
	}
}

// nb_bench_go_requester runs n exchanges (after one warm-up) from a fresh pure-Go host to
// the peer at addr on protocol proto, as nb_bench_go_rpc does; *seconds receives the time.
//
//export nb_bench_go_requester
func nb_bench_go_requester(peerText *C.char, addr *C.char, proto *C.char, n C.int64_t, seconds *C.double) *C.char {
	p, err := decodePeer(peerText)
	if err != nil {
		return errText(err)
	}
	as, err := parseAddrs([]string{C.GoString(addr)})
	if err != nil {
		return errText(err)
	}
	a, err := benchHost()
	if err != nil {
		return errText(err)
	}
	defer a.Close()
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	if err := a.Connect(ctx, peer.AddrInfo{ID: p, Addrs: as}); err != nil {
		return errText(err)
	}
	elapsed, err := benchRounds(a, p, protocol.ID(C.GoString(proto)), int64(n))
	if err != nil {
		return errText(err)
	}
	*seconds = C.double(elapsed.Seconds())
	return nil
}

// nb_bench_cross returns at once: the cost of one call from C into the bridge.
//
//export nb_bench_cross
func nb_bench_cross() {}

// nb_bench_complete completes token from a new goroutine, after an optional channel
// hop between two goroutines: the cost of a completion round trip with no network.
//
//export nb_bench_complete
func nb_bench_complete(token C.uint64_t, hop C.int) *C.char {
	go func() {
		if hop != 0 {
			ch := make(chan struct{})
			go func() { close(ch) }()
			<-ch
		}
		complete(token, C.NB_SEND_OK, 0, nil)
	}()
	return nil
}

// nb_bench_go_helper runs n exchanges (after one warm-up) of the request helper's own Go
// code from host h to the peer, each on a goroutine of its own as the helper does, but
// started and awaited from Go: the helper's cost without the C side.
//
//export nb_bench_go_helper
func nb_bench_go_helper(h C.int64_t, peerText *C.char, proto *C.char, n C.int64_t, seconds *C.double) *C.char {
	o, err := newOpener(h, peerText, proto)
	if err != nil {
		return errText(err)
	}
	one := func(i int64) error {
		req, _ := json.Marshal(map[string]any{"type": "ping", "seq": i})
		done := make(chan error, 1)
		go func() {
			status, _, out := o.request(append(req, '\n'), time.Now().Add(30*time.Second), 30*time.Second,
				C.NB_REQ_CLOSE_WRITE|C.NB_REQ_EXPECT_REPLY, 1<<20)
			if status != C.NB_SEND_OK {
				done <- errors.New(string(out))
				return
			}
			done <- nil
		}()
		return <-done
	}
	var elapsed time.Duration
	err = unlocked(func() error {
		if err := one(-1); err != nil {
			return err
		}
		start := time.Now()
		for i := int64(0); i < int64(n); i++ {
			if err := one(i); err != nil {
				return err
			}
		}
		elapsed = time.Since(start)
		return nil
	})
	if err != nil {
		return errText(err)
	}
	*seconds = C.double(elapsed.Seconds())
	return nil
}
