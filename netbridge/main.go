// Package main is the network bridge: a thin C ABI over go-libp2p, its Kademlia DHT,
// GossipSub and a pion TURN server, built as a C archive and linked into the program.
// It holds no feature logic and never looks inside the payloads it carries.
package main

func main() {}
