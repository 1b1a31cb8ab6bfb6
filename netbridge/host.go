package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"context"
	"errors"
	"fmt"
	"strings"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/control"
	"github.com/libp2p/go-libp2p/core/crypto"
	"github.com/libp2p/go-libp2p/core/host"
	"github.com/libp2p/go-libp2p/core/network"
	"github.com/libp2p/go-libp2p/core/peer"
	"github.com/libp2p/go-libp2p/core/protocol"
	rcmgr "github.com/libp2p/go-libp2p/p2p/host/resource-manager"
	"github.com/libp2p/go-libp2p/p2p/net/connmgr"
	ma "github.com/multiformats/go-multiaddr"
)

// bhost is one libp2p host with the streams handed out for it.
type bhost struct {
	owner int64
	h     host.Host

	mu      sync.Mutex
	closed  bool
	streams map[int64]*bstream
	closers []func()      // DHTs and pubsubs over this host, closed before it
	done    chan struct{} // closed when the host closes
	ordered orderedState  // ordered one-way messages (ordered.go)
}

var errClosed = errors.New("closed")

// nb_register_callbacks installs the table of calls from Go into C++. Call it once,
// before any host or TURN server is made; the table is copied.
//
//export nb_register_callbacks
func nb_register_callbacks(cb *C.nb_callbacks) {
	setCallbacks(unsafe.Pointer(cb))
}

// nb_free releases memory that the bridge handed out.
//
//export nb_free
func nb_free(p unsafe.Pointer) {
	C.free(p)
}

func ms(timeoutMs C.int64_t) time.Duration {
	if timeoutMs <= 0 {
		return time.Millisecond
	}
	return time.Duration(timeoutMs) * time.Millisecond
}

type gater struct{ owner int64 }

func (g gater) InterceptPeerDial(peer.ID) bool               { return true }
func (g gater) InterceptAddrDial(peer.ID, ma.Multiaddr) bool { return true }
func (g gater) InterceptAccept(network.ConnMultiaddrs) bool  { return true }
func (g gater) InterceptSecured(dir network.Direction, p peer.ID, cm network.ConnMultiaddrs) bool {
	return cbGateSecured(g.owner, dir == network.DirOutbound, p.String(), cm.RemoteMultiaddr().String())
}
func (g gater) InterceptUpgraded(network.Conn) (bool, control.DisconnectReason) { return true, 0 }

func parseAddrs(texts []string) ([]ma.Multiaddr, error) {
	out := make([]ma.Multiaddr, 0, len(texts))
	for _, t := range texts {
		a, err := ma.NewMultiaddr(t)
		if err != nil {
			return nil, fmt.Errorf("invalid multiaddr %q: %w", t, err)
		}
		out = append(out, a)
	}
	return out, nil
}

func addrTexts(addrs []ma.Multiaddr) string {
	parts := make([]string, len(addrs))
	for i, a := range addrs {
		parts[i] = a.String()
	}
	return strings.Join(parts, "\n")
}

// hostOptions turns the C record into libp2p options, in the builder order the node
// relies on: identity, listen addresses, relay client, address factory, gater,
// connection manager, NAT port mapping, hole punching, relay service, autorelay.
func hostOptions(o *C.nb_host_options) ([]libp2p.Option, error) {
	owner := int64(o.owner)
	if o.key == nil {
		return nil, errors.New("missing identity key")
	}
	key, err := crypto.UnmarshalEd25519PrivateKey(C.GoBytes(unsafe.Pointer(o.key), 64))
	if err != nil {
		return nil, fmt.Errorf("invalid identity key: %w", err)
	}
	listen := splitList(C.GoString(o.listen_addrs))
	if len(listen) == 0 {
		listen = []string{"/ip4/0.0.0.0/tcp/0"}
	}
	opts := []libp2p.Option{libp2p.Identity(key), libp2p.ListenAddrStrings(listen...),
		coalescingYamux()}
	if o.relay_client != 0 {
		opts = append(opts, libp2p.EnableRelay())
	} else {
		opts = append(opts, libp2p.DisableRelay())
	}
	if o.use_addrs_factory != 0 {
		opts = append(opts, libp2p.AddrsFactory(func(addrs []ma.Multiaddr) []ma.Multiaddr {
			texts := make([]string, len(addrs))
			for i, a := range addrs {
				texts[i] = a.String()
			}
			out, ok := cbAddrsFactory(owner, texts)
			if !ok {
				return addrs
			}
			res := make([]ma.Multiaddr, 0, len(out))
			for _, t := range out {
				if a, err := ma.NewMultiaddr(t); err == nil {
					res = append(res, a)
				}
			}
			return res
		}))
	}
	if o.use_gater != 0 {
		opts = append(opts, libp2p.ConnectionGater(gater{owner}))
	}
	low, high, grace := int(o.conn_low), int(o.conn_high), time.Duration(o.conn_grace_ms)*time.Millisecond
	if low <= 0 && high <= 0 {
		low, high = 50, 200
	}
	if grace <= 0 {
		grace = 2 * time.Minute
	}
	cm, err := connmgr.NewConnManager(low, high, connmgr.WithGracePeriod(grace))
	if err != nil {
		return nil, fmt.Errorf("failed to create connection manager: %w", err)
	}
	opts = append(opts, libp2p.ConnectionManager(cm))
	if o.nat_port_map != 0 {
		opts = append(opts, libp2p.NATPortMap())
	}
	if o.hole_punching != 0 {
		opts = append(opts, libp2p.EnableHolePunching())
	}
	if o.relay_service != 0 {
		opts = append(opts, libp2p.EnableRelayService())
	}
	if relays := splitList(C.GoString(o.static_relays)); len(relays) > 0 {
		addrs, err := parseAddrs(relays)
		if err != nil {
			return nil, err
		}
		infos, err := peer.AddrInfosFromP2pAddrs(addrs...)
		if err != nil {
			return nil, fmt.Errorf("invalid static relay: %w", err)
		}
		opts = append(opts, libp2p.EnableAutoRelayWithStaticRelays(infos))
	}
	if o.force_private != 0 {
		opts = append(opts, libp2p.ForceReachabilityPrivate())
	}
	if o.force_public != 0 {
		opts = append(opts, libp2p.ForceReachabilityPublic())
	}
	// Nothing reads libp2p's metrics, and collecting them is not free: the default
	// resource manager traces every stream and connection event under one process-wide
	// lock, formatting a timestamp each time. Made last, so that no earlier error leaves
	// it running; from here libp2p owns it as it owns its default one (the host's Close
	// closes it).
	rm, err := newResourceManager()
	if err != nil {
		return nil, fmt.Errorf("failed to create resource manager: %w", err)
	}
	return append(opts, libp2p.DisableMetrics(), libp2p.ResourceManager(rm)), nil
}

// newResourceManager is libp2p's default resource manager (the same scaled limits,
// bundled service limits included) without its metrics reporter.
func newResourceManager() (network.ResourceManager, error) {
	limits := rcmgr.DefaultLimits
	libp2p.SetDefaultServiceLimits(&limits)
	return rcmgr.NewResourceManager(rcmgr.NewFixedLimiter(limits.AutoScale()), rcmgr.WithMetricsDisabled())
}

func newHost(o *C.nb_host_options) (*bhost, error) {
	opts, err := hostOptions(o)
	if err != nil {
		return nil, err
	}
	h, err := libp2p.New(opts...)
	if err != nil {
		return nil, err
	}
	bh := &bhost{owner: int64(o.owner), h: h, streams: make(map[int64]*bstream), done: make(chan struct{})}
	owner := bh.owner
	h.Network().Notify(&network.NotifyBundle{
		ConnectedF: func(_ network.Network, c network.Conn) {
			cbOnNotice(owner, C.NB_NOTICE_CONNECTED, c.RemotePeer().String(), c.RemoteMultiaddr().String())
		},
		DisconnectedF: func(_ network.Network, c network.Conn) {
			cbOnNotice(owner, C.NB_NOTICE_DISCONNECTED, c.RemotePeer().String(), c.RemoteMultiaddr().String())
		},
		ListenF: func(_ network.Network, a ma.Multiaddr) {
			cbOnNotice(owner, C.NB_NOTICE_LISTEN, "", a.String())
		},
		ListenCloseF: func(_ network.Network, a ma.Multiaddr) {
			cbOnNotice(owner, C.NB_NOTICE_LISTEN_CLOSE, "", a.String())
		},
	})
	return bh, nil
}

// nb_host_new builds a host from the options; *out receives its handle.
//
//export nb_host_new
func nb_host_new(o *C.nb_host_options, out *C.int64_t) *C.char {
	bh, err := newHost(o)
	if err != nil {
		return errText(err)
	}
	*out = C.int64_t(handles.add(bh))
	watchHeap()
	return nil
}

func getHost(h C.int64_t) (*bhost, error) {
	bh, ok := getAs[*bhost](int64(h))
	if !ok {
		return nil, errors.New("host closed")
	}
	return bh, nil
}

func (bh *bhost) addStream(s network.Stream) (*bstream, error) { return bh.addStreamWith(s, nil) }

// addStreamWith registers the stream; reply is the answer channel of an inbound JSON
// exchange (nil for other streams).
func (bh *bhost) addStreamWith(s network.Stream, reply chan jsonReply) (*bstream, error) {
	bs := &bstream{s: s, host: bh, reply: reply}
	bh.mu.Lock()
	defer bh.mu.Unlock()
	if bh.closed {
		return nil, errors.New("host closed")
	}
	bs.id = handles.add(bs)
	bh.streams[bs.id] = bs
	return bs, nil
}

func (bh *bhost) dropStream(id int64) {
	bh.mu.Lock()
	delete(bh.streams, id)
	bh.mu.Unlock()
}

// nb_host_close closes the host: its DHT and pubsub, every connection and every stream
// handed out for it (their handles become unknown). Idempotent.
//
//export nb_host_close
func nb_host_close(h C.int64_t) *C.char {
	bh, ok := handles.take(int64(h)).(*bhost)
	if !ok {
		return nil
	}
	bh.mu.Lock()
	if !bh.closed {
		close(bh.done)
	}
	bh.closed = true
	streams := bh.streams
	bh.streams = map[int64]*bstream{}
	closers := bh.closers
	bh.closers = nil
	bh.mu.Unlock()
	for id, bs := range streams {
		handles.take(id)
		bs.releaseIO()
		_ = bs.s.Reset()
	}
	for i := len(closers) - 1; i >= 0; i-- {
		closers[i]()
	}
	return errText(bh.h.Close())
}

// nb_host_id: *out = the host's peer ID text.
//
//export nb_host_id
func nb_host_id(h C.int64_t, out **C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	setOut(out, bh.h.ID().String())
	return nil
}

// nb_host_addrs: *out = the host's announced addresses ('\n'-joined).
//
//export nb_host_addrs
func nb_host_addrs(h C.int64_t, out **C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	setOut(out, addrTexts(bh.h.Addrs()))
	return nil
}

// nb_host_listen_addrs: *out = the addresses the host listens on ('\n'-joined).
//
//export nb_host_listen_addrs
func nb_host_listen_addrs(h C.int64_t, out **C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	setOut(out, addrTexts(bh.h.Network().ListenAddresses()))
	return nil
}

// nb_host_set_handler routes inbound streams of the protocol to on_stream.
//
//export nb_host_set_handler
func nb_host_set_handler(h C.int64_t, proto *C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	bh.h.SetStreamHandler(protocol.ID(C.GoString(proto)), func(s network.Stream) {
		bs, err := bh.addStream(s)
		if err != nil {
			_ = s.Reset()
			return
		}
		// The sender's first bytes usually come with the stream: reading them now lets the
		// handler's first read find them instead of waiting for a goroutine to fetch them.
		bs.io().readEarly()
		id := bs.id
		c := s.Conn()
		if !cbOnStream(bh.owner, id, string(s.Protocol()), c.RemotePeer().String(), c.RemoteMultiaddr().String()) {
			if bs, ok := takeStream(C.int64_t(id)); ok {
				_ = bs.s.Reset()
			}
		}
	})
	return nil
}

// nb_host_remove_handler stops accepting streams of the protocol.
//
//export nb_host_remove_handler
func nb_host_remove_handler(h C.int64_t, proto *C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	bh.h.RemoveStreamHandler(protocol.ID(C.GoString(proto)))
	return nil
}

// hostAndPeer resolves the host handle and the peer ID text of a call.
func hostAndPeer(h C.int64_t, peerText *C.char) (*bhost, peer.ID, error) {
	bh, err := getHost(h)
	if err != nil {
		return nil, "", err
	}
	p, err := decodePeer(peerText)
	if err != nil {
		return nil, "", err
	}
	return bh, p, nil
}

// hostPeerAddrs resolves the host, the peer and a '\n'-joined address list of a call.
func hostPeerAddrs(h C.int64_t, peerText *C.char, addrs *C.char) (*bhost, peer.ID, []ma.Multiaddr, error) {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return nil, "", nil, err
	}
	as, err := parseAddrs(splitList(C.GoString(addrs)))
	return bh, p, as, err
}

// peerTexts joins peer IDs with '\n'.
func peerTexts(ps []peer.ID) string {
	parts := make([]string, len(ps))
	for i, p := range ps {
		parts[i] = p.String()
	}
	return strings.Join(parts, "\n")
}

// decodedPeers are the peer IDs decoded so far, by their text. The node names the same few
// peers in call after call (a virtual-LAN packet's send is one), and decoding base58
// costs more than the rest of such a call. Bounded: emptied once it holds
// decodedPeersMax, since the texts come from outside too.
var (
	decodedPeers    sync.Map // string → peer.ID
	decodedPeersLen atomic.Int64
)

const decodedPeersMax = 4096

func decodePeer(text *C.char) (peer.ID, error) { return decodePeerText(C.GoString(text)) }

func decodePeerText(s string) (peer.ID, error) {
	if p, ok := decodedPeers.Load(s); ok {
		return p.(peer.ID), nil
	}
	p, err := peer.Decode(s)
	if err != nil {
		return "", fmt.Errorf("invalid peer ID %q: %w", s, err)
	}
	if decodedPeersLen.Add(1) > decodedPeersMax {
		decodedPeers.Clear()
		decodedPeersLen.Store(1)
	}
	decodedPeers.Store(s, p)
	return p, nil
}

func limitedCtx(timeoutMs C.int64_t) (context.Context, context.CancelFunc) {
	ctx, cancel := context.WithTimeout(context.Background(), ms(timeoutMs))
	return network.WithAllowLimitedConn(ctx, "quorvane"), cancel
}

// nb_host_connectedness answers NB_NOT_CONNECTED, NB_CONNECTED or NB_LIMITED; an unknown
// host or peer counts as not connected.
//
//export nb_host_connectedness
func nb_host_connectedness(h C.int64_t, peerText *C.char) C.int {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return C.NB_NOT_CONNECTED
	}
	switch bh.h.Network().Connectedness(p) {
	case network.Connected:
		return C.NB_CONNECTED
	case network.Limited:
		return C.NB_LIMITED
	default:
		return C.NB_NOT_CONNECTED
	}
}

// nb_host_peers: *out = the peers with at least one open connection ('\n'-joined).
//
//export nb_host_peers
func nb_host_peers(h C.int64_t, out **C.char) *C.char {
	bh, err := getHost(h)
	if err != nil {
		return errText(err)
	}
	setOut(out, peerTexts(bh.h.Network().Peers()))
	return nil
}

// nb_host_add_addrs adds addresses to the peer's peerstore entry for ttl_ms.
//
//export nb_host_add_addrs
func nb_host_add_addrs(h C.int64_t, peerText *C.char, addrs *C.char, ttlMs C.int64_t) *C.char {
	bh, p, as, err := hostPeerAddrs(h, peerText, addrs)
	if err != nil {
		return errText(err)
	}
	bh.h.Peerstore().AddAddrs(p, as, time.Duration(ttlMs)*time.Millisecond)
	return nil
}

// nb_host_peer_addrs: *out = the peerstore addresses of the peer ('\n'-joined).
//
//export nb_host_peer_addrs
func nb_host_peer_addrs(h C.int64_t, peerText *C.char, out **C.char) *C.char {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return errText(err)
	}
	setOut(out, addrTexts(bh.h.Peerstore().Addrs(p)))
	return nil
}

// nb_host_peer_protocols: *out = the protocols the peer announced ('\n'-joined).
//
//export nb_host_peer_protocols
func nb_host_peer_protocols(h C.int64_t, peerText *C.char, out **C.char) *C.char {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return errText(err)
	}
	ps, err := bh.h.Peerstore().GetProtocols(p)
	if err != nil {
		return errText(err)
	}
	parts := make([]string, len(ps))
	for i, x := range ps {
		parts[i] = string(x)
	}
	setOut(out, strings.Join(parts, "\n"))
	return nil
}

// nb_host_close_peer closes every connection to the peer.
//
//export nb_host_close_peer
func nb_host_close_peer(h C.int64_t, peerText *C.char) *C.char {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return errText(err)
	}
	return errText(bh.h.Network().ClosePeer(p))
}

// nb_host_conn_addrs: *out = the remote multiaddrs of the open connections to the peer.
//
//export nb_host_conn_addrs
func nb_host_conn_addrs(h C.int64_t, peerText *C.char, out **C.char) *C.char {
	bh, p, err := hostAndPeer(h, peerText)
	if err != nil {
		return errText(err)
	}
	conns := bh.h.Network().ConnsToPeer(p)
	addrs := make([]ma.Multiaddr, len(conns))
	for i, c := range conns {
		addrs[i] = c.RemoteMultiaddr()
	}
	setOut(out, addrTexts(addrs))
	return nil
}

func (bh *bhost) addCloser(fn func()) error {
	bh.mu.Lock()
	defer bh.mu.Unlock()
	if bh.closed {
		return errClosed
	}
	bh.closers = append(bh.closers, fn)
	return nil
}
