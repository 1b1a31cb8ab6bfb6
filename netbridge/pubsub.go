package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"context"
	"errors"
	"sync"
	"unsafe"

	pubsub "github.com/libp2p/go-libp2p-pubsub"
)

// bpubsub is GossipSub over one host. A topic may be joined more than once; the joins
// share the library's topic, which is closed when the last of them is.
type bpubsub struct {
	ps     *pubsub.PubSub
	ctx    context.Context // ends when the router is closed (or its host)
	cancel context.CancelFunc

	mu     sync.Mutex
	topics map[string]*sharedTopic
}

type sharedTopic struct {
	t    *pubsub.Topic
	refs int
}

type btopic struct {
	ps     *bpubsub
	name   string
	t      *pubsub.Topic
	mu     sync.Mutex
	closed bool
}

type bsub struct {
	sub    *pubsub.Subscription
	ctx    context.Context // ends with the subscription or its router
	cancel context.CancelFunc
}

// nb_pubsub_new starts GossipSub with default parameters and signed messages over the
// host; it is closed with the host at the latest.
//
//export nb_pubsub_new
func nb_pubsub_new(h C.int64_t, out *C.int64_t) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	ctx, cancel := context.WithCancel(context.Background())
	ps, err := pubsub.NewGossipSub(ctx, bh.h)
	if err != nil {
		cancel()
		return errText(err)
	}
	bp := &bpubsub{ps: ps, ctx: ctx, cancel: cancel, topics: map[string]*sharedTopic{}}
	id := handles.add(bp)
	if err := bh.addCloser(func() { closePubsub(id) }); err != nil {
		closePubsub(id)
		return errText(errors.New("host closed"))
	}
	*out = C.int64_t(id)
	return nil
}

func closePubsub(id int64) {
	if bp, ok := handles.take(id).(*bpubsub); ok {
		bp.cancel()
	}
}

// nb_pubsub_close stops the router. Topics and subscriptions of it stop working.
//
//export nb_pubsub_close
func nb_pubsub_close(p C.int64_t) {
	closePubsub(int64(p))
}

// nb_pubsub_join joins the topic; *out receives a topic handle.
//
//export nb_pubsub_join
func nb_pubsub_join(p C.int64_t, topic *C.char, out *C.int64_t) *C.char {
	bp, ok := getAs[*bpubsub](int64(p))
	if !ok {
		return cstr("pubsub closed")
	}
	name := C.GoString(topic)
	bp.mu.Lock()
	defer bp.mu.Unlock()
	st := bp.topics[name]
	if st == nil {
		t, err := bp.ps.Join(name)
		if err != nil {
			return errText(err)
		}
		st = &sharedTopic{t: t}
		bp.topics[name] = st
	}
	st.refs++
	*out = C.int64_t(handles.add(&btopic{ps: bp, name: name, t: st.t}))
	return nil
}

func getTopic(t C.int64_t) (*btopic, bool) { return getAs[*btopic](int64(t)) }

// nb_topic_publish publishes a signed message with the data (copied).
//
//export nb_topic_publish
func nb_topic_publish(t C.int64_t, data unsafe.Pointer, length C.int64_t, timeoutMs C.int64_t) *C.char {
	bt, ok := getTopic(t)
	if !ok {
		return cstr("topic closed")
	}
	ctx, cancel := context.WithTimeout(context.Background(), ms(timeoutMs))
	defer cancel()
	return errText(bt.t.Publish(ctx, C.GoBytes(data, C.int(length))))
}

// nb_topic_subscribe: *out receives a subscription handle.
//
//export nb_topic_subscribe
func nb_topic_subscribe(t C.int64_t, out *C.int64_t) *C.char {
	bt, ok := getTopic(t)
	if !ok {
		return cstr("topic closed")
	}
	sub, err := bt.t.Subscribe()
	if err != nil {
		return errText(err)
	}
	ctx, cancel := context.WithCancel(bt.ps.ctx)
	*out = C.int64_t(handles.add(&bsub{sub: sub, ctx: ctx, cancel: cancel}))
	return nil
}

// nb_topic_peers: *out = the peers in the topic's mesh or fanout ('\n'-joined).
//
//export nb_topic_peers
func nb_topic_peers(t C.int64_t, out **C.char) *C.char {
	bt, ok := getTopic(t)
	if !ok {
		return cstr("topic closed")
	}
	ps := bt.t.ListPeers()
	setOut(out, peerTexts(ps))
	return nil
}

// nb_topic_close releases the topic handle; the library's topic closes with the last
// handle of that name once its subscriptions are cancelled. Idempotent.
//
//export nb_topic_close
func nb_topic_close(t C.int64_t) *C.char {
	bt, ok := handles.take(int64(t)).(*btopic)
	if !ok {
		return nil
	}
	bp := bt.ps
	bp.mu.Lock()
	defer bp.mu.Unlock()
	st := bp.topics[bt.name]
	if st == nil || st.t != bt.t {
		return nil
	}
	st.refs--
	if st.refs > 0 {
		return nil
	}
	if err := st.t.Close(); err != nil {
		// Subscriptions still open: the topic stays joined, and a later join or close of
		// this name picks it up again.
		return errText(err)
	}
	delete(bp.topics, bt.name)
	return nil
}

// nb_sub_next waits at most timeout_ms for the next message. *data/*len receive a copy
// of its payload, *from its signed author and *received_from the peer that forwarded it.
// Returns 0, or a negative code with *err set (NB_ERR_TIMEOUT when nothing came).
//
//export nb_sub_next
func nb_sub_next(s C.int64_t, timeoutMs C.int64_t, data *unsafe.Pointer, length *C.int64_t, from **C.char, receivedFrom **C.char, errOut **C.char) C.int {
	bs, ok := getAs[*bsub](int64(s))
	if !ok {
		setOut(errOut, "subscription closed")
		return C.NB_ERR_CLOSED
	}
	ctx, cancel := context.WithTimeout(bs.ctx, ms(timeoutMs))
	defer cancel()
	m, err := bs.sub.Next(ctx)
	if err != nil {
		setOut(errOut, err.Error())
		switch {
		case bs.ctx.Err() != nil, errors.Is(err, pubsub.ErrSubscriptionCancelled):
			return C.NB_ERR_CLOSED
		case errors.Is(err, context.DeadlineExceeded):
			return C.NB_ERR_TIMEOUT
		}
		return C.NB_ERR
	}
	n := len(m.Data)
	buf := C.malloc(C.size_t(n + 1))
	if n > 0 {
		copy(unsafe.Slice((*byte)(buf), n), m.Data)
	}
	*data = buf
	*length = C.int64_t(n)
	setOut(from, m.GetFrom().String())
	setOut(receivedFrom, m.ReceivedFrom.String())
	return 0
}

// nb_sub_cancel ends the subscription and releases its handle; a pending nb_sub_next
// returns NB_ERR_CLOSED, as it does once the router or its host is closed. Idempotent.
//
//export nb_sub_cancel
func nb_sub_cancel(s C.int64_t) {
	if bs, ok := handles.take(int64(s)).(*bsub); ok {
		bs.cancel()
		bs.sub.Cancel()
	}
}
