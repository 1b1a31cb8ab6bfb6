// Own peer information: every node tells the peers it is connected to where it can be
// reached and which wallet address it uses; a bootnode also tells its own name.
// Receivers accept the record from any peer, but only about that peer itself, and take
// its name only from a bootnode of their start-up bootstrap list.

#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "chain/wallet.h"
#include "util/log.h"

namespace quorvane::node {

void Node::updateAndGossipOwnPeerInfo(const std::string& name) {
  auto addrs = ReachableAddrs();
  log::line("[PEER GOSSIP] Advertising {} address(es) to peers (local + public)", addrs.size());
  const std::string self = PeerID();
  json::Record msg;
  msg["peer_id"] = self;
  msg["addresses"] = addrs;
  msg["domain"] = isBootnode ? name : std::string();
  msg["evm_address"] = wallet ? wallet->address : std::string();
  pushToAll(*this, pushTargets(*this, self, false), proto::kPeerInfo, jsonLine(msg), PushKind::Snapshot);
  {
    std::unique_lock lock(knownPeersMu);
    knownPeers[self] = addrs;
  }
  if (!name.empty()) {
    std::unique_lock lock(domainMu);
    domains[name] = self;
  }
  savePeersToDisk();
}

std::optional<std::string> Node::handlePeerInfoGossip(p2p::JsonRequest req) {
  if (privatePeersOn(*this)) return std::nullopt;
  const std::string sender = req.peer.to_base58();
  const bool fromBootnode = isStartupBootnode(*this, sender);
  auto value = readMessage(req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "PeerInfoGossip");
  std::string peer = f.text("peer_id");
  auto addrs = f.texts("addresses");
  std::string name = f.text("domain");
  std::string evm = f.text("evm_address");
  if (!f.ok()) return std::nullopt;
  // Only a record about its own sender counts: no peer speaks for another.
  if (peer == PeerID() || peer != sender) return std::nullopt;
  auto inOrder = applyInOrder(*this, req);

  if (!name.empty() && !fromBootnode) {
    log::line("[PEER INFO] Received update for {}: domain={} (IGNORED - not from bootnode), wallet={}",
              log::short_id(peer), log::sanitize(name), log::sanitize(evm));
  } else {
    log::line("[PEER INFO] Received update for {}: domain={}, wallet={}", log::short_id(peer), log::sanitize(name),
              log::sanitize(evm));
  }
  if (!addrs.empty()) {
    std::unique_lock lock(knownPeersMu);
    knownPeers[peer] = addrs;
    if (!evm.empty()) peerWallets[peer] = evm;
  }
  if (!fromBootnode) {
    savePeersToDisk();
    return std::nullopt;
  }
  if (!name.empty()) {
    std::unique_lock lock(domainMu);
    domains[name] = peer;
  } else {
    std::unique_lock lock(domainMu);
    for (auto it = domains.begin(); it != domains.end(); ++it) {
      if (it->second == peer) {
        domains.erase(it);
        break;
      }
    }
  }
  savePeersToDisk();
  return std::nullopt;
}

}  // namespace quorvane::node
