package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"context"
	"errors"

	dht "github.com/libp2p/go-libp2p-kad-dht"
)

type bdht struct {
	d *dht.IpfsDHT
}

// nb_dht_new starts the Kademlia DHT with default settings over the host; it is closed
// with the host at the latest.
//
//export nb_dht_new
func nb_dht_new(h C.int64_t, out *C.int64_t) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	d, err := dht.New(bh.h)
	if err != nil {
		return errText(err)
	}
	id := handles.add(&bdht{d: d})
	if err := bh.addCloser(func() { closeDHT(id) }); err != nil {
		closeDHT(id)
		return errText(errors.New("host closed"))
	}
	*out = C.int64_t(id)
	return nil
}

func closeDHT(id int64) {
	if bd, ok := handles.take(id).(*bdht); ok {
		_ = bd.d.Close()
	}
}

// nb_dht_close stops the DHT. Idempotent.
//
//export nb_dht_close
func nb_dht_close(d C.int64_t) {
	closeDHT(int64(d))
}

// nb_dht_bootstrap starts the routing table refresh.
//
//export nb_dht_bootstrap
func nb_dht_bootstrap(d C.int64_t) *C.char {
	bd, ok := getAs[*bdht](int64(d))
	if !ok {
		return cstr("dht closed")
	}
	return errText(bd.d.Bootstrap(context.Background()))
}

// nb_dht_routing_peers: *out = the peers in the routing table ('\n'-joined).
//
//export nb_dht_routing_peers
func nb_dht_routing_peers(d C.int64_t, out **C.char) *C.char {
	bd, ok := getAs[*bdht](int64(d))
	if !ok {
		return cstr("dht closed")
	}
	ps := bd.d.RoutingTable().ListPeers()
	setOut(out, peerTexts(ps))
	return nil
}

// nb_dht_closest_peers asks the network for the peers closest to the key.
//
//export nb_dht_closest_peers
func nb_dht_closest_peers(d C.int64_t, key *C.char, timeoutMs C.int64_t, out **C.char) *C.char {
	bd, ok := getAs[*bdht](int64(d))
	if !ok {
		return cstr("dht closed")
	}
	ctx, cancel := context.WithTimeout(context.Background(), ms(timeoutMs))
	defer cancel()
	ps, err := bd.d.GetClosestPeers(ctx, C.GoString(key))
	if err != nil {
		return errText(err)
	}
	setOut(out, peerTexts(ps))
	return nil
}
