#pragma once
// Known peers: the peers a node has learned of, with their addresses and, when known,
// their domain name and wallet address, mirrored to peers.json in the data folder.
//
// In memory the store is `knownPeers` and `peerWallets` of `Node` (lock `knownPeersMu`)
// plus the legacy domain map `domains` (lock `domainMu`), which it reads and writes.
//
// peers.json: one object, peer ID -> {"addresses": [...] (always written), "domain"
// (only when a name of the domain map points at the peer), "evmAddress" (only when
// non-empty)}; two-space indent, keys sorted, mode 0600, replaced whole on every save.
// Nothing is read or written while private-peers mode is on.
//
// Thread-safety: every function may be called from any thread. A save holds the two
// locks only while it copies (never both at once) and writes with no lock held; saves
// are serialised, so the last save's snapshot is the one on disk.

#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace quorvane::node {

// The store's operations are methods of `Node`: loadPeersFromDisk, ensureBootnodeInPeers,
// savePeersToDisk and addKnownPeerWithDomain (see node.h). A missing file logs
// "[PEER DISCOVERY] No peers.json found", an unparsable one "[PEER DISCOVERY] Failed to
// parse peers.json: %v"; either way nothing is loaded. A failed write is silent: the maps
// stay authoritative until the next save.

// ---- The file format, for the store and its tests ---------------------------------------

/// One peers.json entry as read: each part only when usable.
struct LoadedPeerEntry {
  bool hasAddresses = false;
  std::vector<std::string> addresses;
  std::string domain;
  std::string evmAddress;
};

/// Parses peers.json text. Fails when the text is not an object of objects.
Result<std::unordered_map<std::string, LoadedPeerEntry>> parsePeersFile(const std::string& text);

/// Builds peers.json text from copies of the maps.
std::string buildPeersFile(const std::unordered_map<std::string, std::vector<std::string>>& knownPeers,
                           const std::unordered_map<std::string, std::string>& peerWallets,
                           const std::unordered_map<std::string, std::string>& domains);

}  // namespace quorvane::node
