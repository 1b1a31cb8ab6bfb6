#include "node/bootnet/presence.h"

#include <mutex>
#include <unordered_set>

#include "node/admin/bans.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {
// The peers that own at least one name: from the registry when there is one, else from
// the node's own name table.
std::unordered_set<std::string> nameOwners(const Node& n) {
  std::unordered_set<std::string> owners;
  if (n.domainRegistry) {
    for (const auto& [name, rec] : n.domainRegistry->GetAllDomains()) owners.insert(rec.PeerID);
    return owners;
  }
  std::shared_lock lock(n.domainMu);
  for (const auto& [name, owner] : n.domains) owners.insert(owner);
  return owners;
}
}  // namespace

bool peerOwnsName(const Node& n, const std::string& peerId) { return nameOwners(n).contains(peerId); }

namespace {

std::string connectionLane(const p2p::PeerId& peer) { return "connection " + peer.to_base58(); }

std::string banCheckLane(const p2p::PeerId& peer) { return "ban check " + peer.to_base58(); }

// Closes a banned peer's connection. It runs in a lane of its own: the connection lane
// may be held for the offline grace of the peer's previous disconnection, and a banned
// peer that redials must not be served meanwhile.
void turnAwayIfBanned(Node& n, const p2p::PeerId& peer) {
  const std::string id = peer.to_base58();
  if (!n.IsPeerBanned(id)) return;
  log::line("[BAN] Rejected connection from banned peer {}", log::short_id_dots(id));
  (void)n.host->close_peer(peer);
  forgetBannedPeer(n, id);
}

void peerConnected(Node& n, const p2p::PeerId& peer) {
  const std::string id = peer.to_base58();
  if (!peerOwnsName(n, id)) return;
  // A banned peer is never announced; its own check turns it away.
  if (n.IsPeerBanned(id)) return;
  log::line("[PEER STATUS] Peer {} connected (has domain)", log::short_id_dots(id));
  n.gossipPeerStatus(id, true);
}

void peerDisconnected(Node& n, const p2p::PeerId& peer) {
  if (n.host->connectedness(peer) == p2p::Connectedness::Connected) return;
  const std::string id = peer.to_base58();
  if (!peerOwnsName(n, id)) return;
  if (!n.ctx.sleep_for(kOfflineGrace)) return;
  if (n.host->connectedness(peer) == p2p::Connectedness::Connected) return;
  log::line("[PEER STATUS] Peer {} disconnected (has domain)", log::short_id_dots(id));
  n.gossipPeerStatus(id, false);
}

void logOnlineStatusFailure(const p2p::PeerId& target, const std::expected<void, p2p::SendError>& sent) {
  if (sent) return;
  if (sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[ONLINE STATUS GOSSIP] Failed to open stream to {}: {}", log::short_id_dots(target.to_base58()),
              sent.error().error);
  } else {
    log::line("[ONLINE STATUS GOSSIP] Failed to send status to {}: {}", log::short_id_dots(target.to_base58()),
              sent.error().error);
  }
}

}  // namespace

void registerPeerNotifiee(const std::shared_ptr<Node>& node) {
  // Presence notices of one peer run in one lane, in the order the host gave them; the
  // ban check of a connection runs beside them, so no grace period delays it.
  std::weak_ptr<Node> weak = node;
  node->host->on_connected([weak](const p2p::PeerId& peer, const p2p::Multiaddr&) {
    auto n = weak.lock();
    if (!n || !n->tasks) return;
    Node& node = *n;
    (void)node.tasks->spawn_serial(banCheckLane(peer), "ban check",
                                   [&node, peer](const Context&) { turnAwayIfBanned(node, peer); });
    (void)node.tasks->spawn_serial(connectionLane(peer), "connection notice",
                                   [&node, peer](const Context&) { peerConnected(node, peer); });
  });
  node->host->on_disconnected([weak](const p2p::PeerId& peer, const p2p::Multiaddr&) {
    auto n = weak.lock();
    if (!n || !n->tasks) return;
    Node& node = *n;
    (void)node.tasks->spawn_serial(connectionLane(peer), "disconnection notice",
                                   [&node, peer](const Context&) { peerDisconnected(node, peer); });
  });
}

void Node::gossipPeerStatus(const std::string& peerId, bool online) {
  json::Record msg;
  msg["peer_id"] = peerId;
  msg["online"] = online;
  pushToAll(*this, pushTargets(*this, peerId, true), proto::kPeerStatus, jsonLine(msg), PushKind::Event,
            [peerId, online](const p2p::PeerId& t) {
              log::line("[PEER STATUS GOSSIP] Notified {} that {} is {}", log::short_id_dots(t.to_base58()),
                        log::short_id_dots(peerId), online ? "online" : "offline");
            });
}

void Node::periodicOnlineStatusGossip(const Context& loopCtx) {
  while (loopCtx.sleep_for(kPresencePeriod)) {
    auto peers = host->peers();
    if (peers.empty()) continue;
    json::Json online = json::Json::object();
    const auto owners = nameOwners(*this);  // once per round, not once per peer
    for (const auto& p : peers) {
      const std::string& id = p.to_base58();
      if (!IsBootnodePeer(id) && owners.contains(id)) online[id] = true;
    }
    if (online.empty()) continue;
    auto line = std::make_shared<const std::string>(jsonLine(json::Json{{"online_peers", online}}));
    const std::string self = PeerID();
    for (const auto& target : peers) {
      if (target.to_base58() == self) continue;
      (void)queuePush(*this, target, proto::kOnlineStatus, line, PushKind::Snapshot, logOnlineStatusFailure);
    }
  }
}

std::optional<std::string> Node::handlePeerStatusGossip(p2p::JsonRequest req) {
  if (!acceptPushSender(*this, req)) return std::nullopt;
  auto value = readMessage(req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "PeerStatusGossip");
  std::string peer = f.text("peer_id");
  bool online = f.flag("online");
  if (!f.ok()) return std::nullopt;
  auto inOrder = applyInOrder(*this, req);
  std::unique_lock lock(onlinePeersMu);
  if (online) {
    onlineLastSeen[peer] = std::chrono::system_clock::now();
    onlinePeers[peer] = true;
    log::line("[PEER STATUS] {} is now ONLINE", log::sanitize(log::short_id_dots(peer)));
  } else {
    onlineLastSeen.erase(peer);
    onlinePeers.erase(peer);
    log::line("[PEER STATUS] {} is now OFFLINE", log::sanitize(log::short_id_dots(peer)));
  }
  return std::nullopt;
}

std::optional<std::string> Node::handleOnlineStatusSync(p2p::JsonRequest req) {
  if (!acceptPushSender(*this, req)) return std::nullopt;
  auto value = readMessage(req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "OnlineStatusGossip");
  auto reported = f.flags("online_peers");
  if (!f.ok()) return std::nullopt;
  auto now = std::chrono::system_clock::now();
  {
    auto inOrder = applyInOrder(*this, req);
    std::unique_lock lock(onlinePeersMu);
    for (const auto& [peer, online] : reported) {
      if (online) onlineLastSeen[peer] = now;
    }
    rebuildOnlinePeersLocked(now);
  }
  log::line("[ONLINE STATUS SYNC] Updated online status for {} peers", reported.size());
  return std::nullopt;
}

void Node::expireOnlinePeers(const Context& loopCtx) {
  while (loopCtx.sleep_for(kPresencePeriod)) {
    std::unique_lock lock(onlinePeersMu);
    rebuildOnlinePeersLocked(std::chrono::system_clock::now());
  }
}

void Node::rebuildOnlinePeersLocked(SysTime now) {
  std::unordered_map<std::string, bool> fresh;
  for (auto it = onlineLastSeen.begin(); it != onlineLastSeen.end();) {
    if (now - it->second > onlinePeerTTL) {
      it = onlineLastSeen.erase(it);
    } else {
      fresh[it->first] = true;
      ++it;
    }
  }
  onlinePeers = std::move(fresh);
}

}  // namespace quorvane::node
