package main

/*
#include <stdlib.h>
#include "callbacks_internal.h"
*/
import "C"

import (
	"strings"
	"unsafe"
)

func setCallbacks(cb unsafe.Pointer) {
	C.nb_set_callbacks((*C.nb_callbacks)(cb))
}

// cstr is a C copy of s, freed with C.free by whoever ends up owning it.
func cstr(s string) *C.char { return C.CString(s) }

// withCStrings runs fn with C copies of the texts, freed afterwards.
func withCStrings(fn func(cs []*C.char), ss ...string) {
	cs := make([]*C.char, len(ss))
	for i, s := range ss {
		cs[i] = C.CString(s)
	}
	defer func() {
		for _, c := range cs {
			C.free(unsafe.Pointer(c))
		}
	}()
	fn(cs)
}

func cbOnStream(owner int64, stream int64, proto, peer, addr string) bool {
	if C.nb_has_on_stream() == 0 {
		return false
	}
	withCStrings(func(cs []*C.char) {
		C.nb_call_on_stream(C.int64_t(owner), C.int64_t(stream), cs[0], cs[1], cs[2])
	}, proto, peer, addr)
	return true
}

func cbOnNotice(owner int64, kind int, peer, addr string) {
	withCStrings(func(cs []*C.char) {
		C.nb_call_on_notice(C.int64_t(owner), C.int(kind), cs[0], cs[1])
	}, peer, addr)
}

func cbGateSecured(owner int64, outbound bool, peer, addr string) bool {
	out := 0
	if outbound {
		out = 1
	}
	allow := true
	withCStrings(func(cs []*C.char) {
		allow = C.nb_call_gate_secured(C.int64_t(owner), C.int(out), cs[0], cs[1]) != 0
	}, peer, addr)
	return allow
}

// cbAddrsFactory returns the addresses to announce, or ok=false to keep the input.
func cbAddrsFactory(owner int64, addrs []string) (out []string, ok bool) {
	withCStrings(func(cs []*C.char) {
		r := C.nb_call_addrs_factory(C.int64_t(owner), cs[0])
		if r == nil {
			return
		}
		text := C.GoString(r)
		C.free(unsafe.Pointer(r))
		out, ok = splitList(text), true
	}, strings.Join(addrs, "\n"))
	return out, ok
}

func cbTurnAuth(owner int64, user, realm, src string) (password string, ok bool) {
	const capacity = 1024
	buf := C.malloc(capacity)
	defer C.free(buf)
	withCStrings(func(cs []*C.char) {
		n := C.nb_call_turn_auth(C.int64_t(owner), cs[0], cs[1], cs[2], (*C.char)(buf), capacity)
		if n < 0 || n > capacity {
			return
		}
		password, ok = C.GoStringN((*C.char)(buf), n), true
	}, user, realm, src)
	return password, ok
}

func cbTurnLog(owner int64, level int, scope, msg string) {
	withCStrings(func(cs []*C.char) {
		C.nb_call_turn_log(C.int64_t(owner), C.int(level), cs[0], cs[1])
	}, scope, msg)
}

// splitList splits a '\n'-joined list, dropping empty entries.
func splitList(s string) []string {
	var out []string
	for _, p := range strings.Split(s, "\n") {
		if p = strings.TrimSpace(p); p != "" {
			out = append(out, p)
		}
	}
	return out
}

// errText is the C form of an error result: NULL for success.
func errText(err error) *C.char {
	if err == nil {
		return nil
	}
	return cstr(err.Error())
}

func setOut(out **C.char, s string) {
	if out != nil {
		*out = cstr(s)
	}
}
