package main

/*
#include <stdlib.h>
#include "bridge_types.h"
*/
import "C"

import (
	"fmt"
	"net"

	"github.com/pion/logging"
	"github.com/pion/turn/v4"
)

// bturn is one running TURN server with the sockets it owns.
type bturn struct {
	srv *turn.Server
}

// turnLogger passes the library's info, warning and error lines to C++; debug and trace
// lines are dropped here so they never cost a call.
type turnLogger struct {
	owner int64
	scope string
}

func (l turnLogger) Trace(string)              {}
func (l turnLogger) Tracef(string, ...any)     {}
func (l turnLogger) Debug(string)              {}
func (l turnLogger) Debugf(string, ...any)     {}
func (l turnLogger) Info(m string)             { cbTurnLog(l.owner, C.NB_LOG_INFO, l.scope, m) }
func (l turnLogger) Infof(f string, a ...any)  { l.Info(fmt.Sprintf(f, a...)) }
func (l turnLogger) Warn(m string)             { cbTurnLog(l.owner, C.NB_LOG_WARN, l.scope, m) }
func (l turnLogger) Warnf(f string, a ...any)  { l.Warn(fmt.Sprintf(f, a...)) }
func (l turnLogger) Error(m string)            { cbTurnLog(l.owner, C.NB_LOG_ERROR, l.scope, m) }
func (l turnLogger) Errorf(f string, a ...any) { l.Error(fmt.Sprintf(f, a...)) }

type turnLoggerFactory struct{ owner int64 }

func (f turnLoggerFactory) NewLogger(scope string) logging.LeveledLogger {
	return turnLogger{owner: f.owner, scope: scope}
}

// relayAllowed says whether the server may open a permission towards the peer IP: never
// to unspecified or multicast addresses, to loopback only when allowed.
func relayAllowed(ip net.IP, allowLoopback bool) bool {
	switch {
	case ip == nil, ip.IsUnspecified(), ip.IsMulticast(), ip.IsInterfaceLocalMulticast(),
		ip.IsLinkLocalMulticast(), ip.Equal(net.IPv4bcast):
		return false
	case ip.IsLoopback():
		return allowLoopback
	}
	return true
}

// nb_turn_start opens UDP and TCP on one port and starts a TURN server with long-term
// credentials (the password of each user comes from turn_auth). *out receives its handle.
//
//export nb_turn_start
func nb_turn_start(o *C.nb_turn_options, out *C.int64_t) *C.char {
	owner := int64(o.owner)
	listenIP := C.GoString(o.listen_ip)
	if listenIP == "" {
		listenIP = "0.0.0.0"
	}
	port := int(o.port)
	relayIP := net.ParseIP(C.GoString(o.relay_ip))
	if relayIP == nil {
		return errText(fmt.Errorf("invalid relay address %q", C.GoString(o.relay_ip)))
	}
	bindIP := C.GoString(o.relay_bind_ip)
	if bindIP == "" {
		bindIP = "0.0.0.0"
	}
	realm := C.GoString(o.realm)
	allowLoopback := o.allow_loopback != 0
	addr := net.JoinHostPort(listenIP, fmt.Sprint(port))

	udp, err := net.ListenPacket("udp4", addr)
	if err != nil {
		return errText(fmt.Errorf("failed to listen on UDP %d: %w", port, err))
	}
	tcp, err := net.Listen("tcp4", addr)
	if err != nil {
		_ = udp.Close()
		return errText(fmt.Errorf("failed to listen on TCP %d: %w", port, err))
	}
	permit := func(_ net.Addr, peerIP net.IP) bool { return relayAllowed(peerIP, allowLoopback) }
	gen := func() turn.RelayAddressGenerator {
		return &turn.RelayAddressGeneratorStatic{RelayAddress: relayIP, Address: bindIP}
	}
	srv, err := turn.NewServer(turn.ServerConfig{
		Realm:         realm,
		LoggerFactory: turnLoggerFactory{owner},
		AuthHandler: func(user, realm string, src net.Addr) ([]byte, bool) {
			pw, ok := cbTurnAuth(owner, user, realm, src.String())
			if !ok {
				return nil, false
			}
			return turn.GenerateAuthKey(user, realm, pw), true
		},
		PacketConnConfigs: []turn.PacketConnConfig{{PacketConn: udp, RelayAddressGenerator: gen(), PermissionHandler: permit}},
		ListenerConfigs:   []turn.ListenerConfig{{Listener: tcp, RelayAddressGenerator: gen(), PermissionHandler: permit}},
	})
	if err != nil {
		_ = udp.Close()
		_ = tcp.Close()
		return errText(fmt.Errorf("failed to create TURN server: %w", err))
	}
	*out = C.int64_t(handles.add(&bturn{srv: srv}))
	return nil
}

// nb_turn_close stops the server, its allocations and its sockets. Idempotent.
//
//export nb_turn_close
func nb_turn_close(t C.int64_t) *C.char {
	bt, ok := handles.take(int64(t)).(*bturn)
	if !ok {
		return nil
	}
	return errText(bt.srv.Close())
}
