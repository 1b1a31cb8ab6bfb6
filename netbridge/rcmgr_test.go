package main

import (
	"fmt"
	"testing"

	"github.com/libp2p/go-libp2p"
	"github.com/libp2p/go-libp2p/core/network"
	rcmgr "github.com/libp2p/go-libp2p/p2p/host/resource-manager"
	ma "github.com/multiformats/go-multiaddr"
)

// admitted counts the inbound connections that the manager accepts before its first
// refusal (at most max), the i-th coming from endpoint(i), and releases them.
func admitted(rm network.ResourceManager, endpoint func(i int) ma.Multiaddr, max int) int {
	var scopes []network.ConnManagementScope
	defer func() {
		for _, s := range scopes {
			s.Done()
		}
	}()
	for len(scopes) < max {
		s, err := rm.OpenConnection(network.DirInbound, true, endpoint(len(scopes)))
		if err != nil {
			break
		}
		scopes = append(scopes, s)
	}
	return len(scopes)
}

// The host's resource manager drops only the metrics: it must admit exactly what
// libp2p's own default does, both from one address (the per-address limit that keeps one
// source from taking a bootnode's slots) and from many (the scaled system limit), and
// refuse at some point.
func TestResourceManagerKeepsTheDefaultLimits(t *testing.T) {
	ours, err := newResourceManager()
	if err != nil {
		t.Fatal(err)
	}
	defer ours.Close()
	limits := rcmgr.DefaultLimits
	libp2p.SetDefaultServiceLimits(&limits)
	reference, err := rcmgr.NewResourceManager(rcmgr.NewFixedLimiter(limits.AutoScale()))
	if err != nil {
		t.Fatal(err)
	}
	defer reference.Close()
	const max = 100000
	cases := []struct {
		name     string
		endpoint func(i int) ma.Multiaddr
	}{
		{"one IPv4 address", func(int) ma.Multiaddr { return ma.StringCast("/ip4/192.0.2.7/tcp/4001") }},
		{"one IPv6 address", func(int) ma.Multiaddr { return ma.StringCast("/ip6/2001:db8::7/tcp/4001") }},
		{"many addresses", func(i int) ma.Multiaddr {
			return ma.StringCast(fmt.Sprintf("/ip4/10.%d.%d.%d/tcp/4001", i>>16&0xff, i>>8&0xff, i&0xff))
		}},
	}
	for _, c := range cases {
		got, want := admitted(ours, c.endpoint, max), admitted(reference, c.endpoint, max)
		if got != want || got == 0 || got == max {
			t.Errorf("%s: %d connections admitted, the library default admits %d (of at most %d tried)", c.name, got, want, max)
		}
	}
}
