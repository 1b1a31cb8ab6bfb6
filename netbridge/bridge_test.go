package main

import (
	"crypto/rand"
	"net"
	"testing"

	"github.com/libp2p/go-libp2p/core/crypto"
	"github.com/libp2p/go-libp2p/core/peer"
)

func TestRelayAllowed(t *testing.T) {
	cases := []struct {
		ip            string
		allowLoopback bool
		want          bool
	}{
		{"0.0.0.0", true, false},
		{"::", true, false},
		{"224.0.0.1", true, false},
		{"239.255.255.250", false, false},
		{"ff02::1", true, false},
		{"255.255.255.255", true, false},
		{"127.0.0.1", false, false},
		{"127.8.9.10", true, true},
		{"::1", false, false},
		{"::1", true, true},
		{"192.0.2.10", false, true},
		{"2001:db8::1", false, true},
	}
	for _, c := range cases {
		if got := relayAllowed(net.ParseIP(c.ip), c.allowLoopback); got != c.want {
			t.Errorf("relayAllowed(%s, loopback=%v) = %v, want %v", c.ip, c.allowLoopback, got, c.want)
		}
	}
	if relayAllowed(nil, true) {
		t.Error("a missing address must be refused")
	}
}

func TestSplitListDropsEmptyEntries(t *testing.T) {
	got := splitList("\n/ip4/1.2.3.4/tcp/1\n\n  /p2p-circuit \n")
	if len(got) != 2 || got[0] != "/ip4/1.2.3.4/tcp/1" || got[1] != "/p2p-circuit" {
		t.Fatalf("splitList = %q", got)
	}
	if splitList("") != nil {
		t.Fatal("an empty list has no entries")
	}
}

func TestHandlesAreNeverReused(t *testing.T) {
	a := handles.add("a")
	if handles.take(a) != "a" || handles.take(a) != nil || handles.get(a) != nil {
		t.Fatal("a taken handle must be gone")
	}
	b := handles.add("b")
	if b == a {
		t.Fatal("handle reused")
	}
	if _, ok := getAs[*bhost](b); ok {
		t.Fatal("a handle of another kind must not resolve")
	}
	handles.take(b)
}

func TestDecodedPeersAreRememberedWithinABound(t *testing.T) {
	ids := make([]peer.ID, decodedPeersMax+10)
	for i := range ids {
		_, pub, err := crypto.GenerateEd25519Key(rand.Reader)
		if err != nil {
			t.Fatal(err)
		}
		if ids[i], err = peer.IDFromPublicKey(pub); err != nil {
			t.Fatal(err)
		}
	}
	for round := 0; round < 2; round++ {
		for i, id := range ids {
			got, err := decodePeerText(id.String())
			if err != nil || got != id {
				t.Fatalf("round %d, id %d: %v, %v", round, i, got, err)
			}
			if n := decodedPeersLen.Load(); n > decodedPeersMax {
				t.Fatalf("%d remembered, bound %d", n, decodedPeersMax)
			}
		}
	}
	bad := ids[0].String()[:20]
	for i := 0; i < 2; i++ {
		if _, err := decodePeerText(bad); err == nil {
			t.Fatal("a broken text decoded")
		}
	}
}
