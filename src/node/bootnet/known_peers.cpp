#include "node/bootnet/known_peers.h"

#include <filesystem>
#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr const char* kPeersFile = "peers.json";

std::filesystem::path peersPath(const Node& n) { return std::filesystem::path(n.dataDir) / kPeersFile; }

// One save at a time, snapshot and write together, so an older snapshot never lands last.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::unordered_map<std::string, LoadedPeerEntry>> parsePeersFile(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return fail("json: cannot unmarshal {} into value of type a map of known-peer entries", jsonKind(*doc));
  }
  std::unordered_map<std::string, LoadedPeerEntry> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const auto& v = it.value();
    if (v.is_null()) {
      out[it.key()];
      continue;
    }
    if (!v.is_object()) {
      return fail("json: cannot unmarshal {} into value of type KnownPeerEntry", jsonKind(v));
    }
    LoadedPeerEntry e;
    if (auto a = v.find("addresses"); a != v.end() && a->is_array()) {
      e.hasAddresses = true;
      for (const auto& addr : *a) {
        if (addr.is_string()) e.addresses.push_back(addr.get<std::string>());
      }
    }
    if (auto d = v.find("domain"); d != v.end() && d->is_string()) e.domain = d->get<std::string>();
    if (auto w = v.find("evmAddress"); w != v.end() && w->is_string()) e.evmAddress = w->get<std::string>();
    out[it.key()] = std::move(e);
  }
  return out;
}

std::string buildPeersFile(const std::unordered_map<std::string, std::vector<std::string>>& knownPeers,
                           const std::unordered_map<std::string, std::string>& peerWallets,
                           const std::unordered_map<std::string, std::string>& domains) {
  std::unordered_map<std::string, std::string> domainOf;
  for (const auto& [name, peer] : domains) domainOf.emplace(peer, name);

  json::Json doc = json::Json::object();
  for (const auto& [peer, addrs] : knownPeers) {
    json::Json entry = json::Json::object();
    entry["addresses"] = addrs;
    if (auto d = domainOf.find(peer); d != domainOf.end()) entry["domain"] = d->second;
    if (auto w = peerWallets.find(peer); w != peerWallets.end() && !w->second.empty()) entry["evmAddress"] = w->second;
    doc[peer] = std::move(entry);
  }
  return json::indented(doc);
}

void Node::loadPeersFromDisk() {
  Node& n = *this;
  auto text = file::read_file(peersPath(n));
  if (!text) {
    log::line("[PEER DISCOVERY] No peers.json found");
    return;
  }
  auto entries = parsePeersFile(*text);
  if (!entries) {
    log::line("[PEER DISCOVERY] Failed to parse peers.json: {}", entries.error());
    return;
  }
  {
    std::unique_lock lock(n.knownPeersMu);
    for (const auto& [peer, e] : *entries) {
      if (e.hasAddresses) n.knownPeers[peer] = e.addresses;
      if (!e.evmAddress.empty()) n.peerWallets[peer] = e.evmAddress;
    }
  }
  {
    std::unique_lock lock(n.domainMu);
    for (const auto& [peer, e] : *entries) {
      if (!e.domain.empty()) n.domains[e.domain] = peer;
    }
  }
  log::line("[PEER DISCOVERY] Loaded {} known peers from disk", entries->size());
}

void Node::ensureBootnodeInPeers() {
  Node& n = *this;
  for (const auto& address : n.Bootstrap) {
    auto id = bootstrapPeerIDText(address);
    if (!id) continue;
    bool added = false;
    {
      std::unique_lock lock(n.knownPeersMu);
      if (!n.knownPeers.contains(*id)) {
        n.knownPeers[*id] = {address};
        added = true;
      }
    }
    if (added) {
      savePeersToDisk();
      log::line("[PEER DISCOVERY] Added bootnode {} to peers.json", log::short_id(*id));
    }
  }
}

void Node::savePeersToDisk() {
  Node& n = *this;
  if (privatePeersOn(n)) return;
  std::lock_guard save(saveMutex());
  std::unordered_map<std::string, std::vector<std::string>> known;
  std::unordered_map<std::string, std::string> wallets;
  std::unordered_map<std::string, std::string> domains;
  {
    std::shared_lock lock(n.knownPeersMu);
    known = n.knownPeers;
    wallets = n.peerWallets;
  }
  {
    std::shared_lock lock(n.domainMu);
    domains = n.domains;
  }
  if (auto st = file::write_file_atomic(peersPath(n), buildPeersFile(known, wallets, domains), 0600); !st)
    log::line("[PEER DISCOVERY] Failed to save peers.json: {}", st.error());
}

void Node::addKnownPeerWithDomain(const std::string& peerId, const std::vector<std::string>& addrs,
                                  const std::string& domain) {
  Node& n = *this;
  if (privatePeersOn(n) || n.IsBootnodePeer(peerId) || peerId == n.PeerID()) return;
  {
    std::unique_lock lock(n.knownPeersMu);
    n.knownPeers[peerId] = addrs;
  }
  if (!domain.empty()) {
    std::unique_lock lock(n.domainMu);
    n.domains[domain] = peerId;
  }
  savePeersToDisk();
}

}  // namespace quorvane::node
