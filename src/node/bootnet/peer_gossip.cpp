// New-peer gossip: when a peer registers, its bootnode announces it to every other
// connected ordinary node, and sends the newcomer the name list and every other
// registered peer. The two pushes to the newcomer retry opening their stream on a fixed
// schedule; the announcement is sent once.

#include <array>
#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr auto kGossipConnectTimeout = std::chrono::seconds(10);

// Waits before attempts 1..5 of a push to a newcomer: 8.5 s of waiting in all.
constexpr std::array<std::chrono::milliseconds, 5> kNewcomerWaits{
    std::chrono::milliseconds(0), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

bool sendableName(const std::string& name, const std::string& owner) {
  return isValidDomainFormat(name) && !name.starts_with("pending_") && !name.starts_with("unknown_") &&
         !owner.starts_with("hash:");
}

// Pushes to the newcomer on the retry schedule: each attempt builds the content, opens a
// stream, writes it and closes; only a failed open is retried. `build` returns the line
// and the count for the log.
void pushToNewcomer(Node& n, const std::string& peerId, const char* protocol, const char* tag,
                    const std::function<std::pair<std::string, std::size_t>()>& build, const char* sentFormat) {
  auto target = p2p::PeerId::parse(peerId);
  if (!target) return;
  for (std::size_t attempt = 1; attempt <= kNewcomerWaits.size(); ++attempt) {
    if (!n.ctx.sleep_for(kNewcomerWaits[attempt - 1])) return;
    // The content is built afresh for every attempt, just before it, so a later attempt
    // sends what is current then.
    auto [line, count] = build();
    auto sent = pushLine(n, *target, protocol, line, kNewcomerOpenTimeout);
    if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
      if (attempt < kNewcomerWaits.size()) {
        log::line("{} Retry {} for {}: {}", tag, attempt, log::short_id_dots(peerId), sent.error().error);
      } else {
        log::line("{} Failed after {} attempts to {}: {}", tag, attempt, log::short_id_dots(peerId), sent.error().error);
      }
      continue;
    }
    if (sent) log::line(fmt::runtime(sentFormat), count, log::short_id_dots(peerId));
    return;
  }
}

void connectToGossipedPeer(Node& n, const std::string& peerText, const std::vector<std::string>& addrTexts) {
  auto id = p2p::PeerId::parse(peerText);
  if (!id) return;
  if (n.host->connectedness(*id) == p2p::Connectedness::Connected) return;
  std::vector<p2p::Multiaddr> addrs;
  for (const auto& a : addrTexts) {
    if (auto ma = p2p::Multiaddr::parse(a)) addrs.push_back(*ma);
  }
  if (addrs.empty()) return;
  if (!n.host->connect(n.ctx.with_timeout(kGossipConnectTimeout), *id, addrs)) return;
  {
    std::unique_lock lock(n.connectedPeersMu);
    n.connectedPeers[peerText] = true;
  }
  log::line("[PEER GOSSIP] Connected to gossiped peer {}", log::short_id_dots(peerText));
}

}  // namespace

void Node::gossipNewPeer(const std::string& peerId, const std::vector<std::string>& addrs) {
  json::Record msg;
  msg["peer_id"] = peerId;
  msg["addrs"] = addrs;
  pushToAll(*this, pushTargets(*this, peerId, true), proto::kPeerGossip, jsonLine(msg), PushKind::Event,
            [peerId](const p2p::PeerId& t) {
    log::line("[PEER GOSSIP] Notified {} about new peer {}", log::short_id_dots(t.to_base58()), log::short_id_dots(peerId));
  });
}

void Node::gossipDomainsToNewPeer(const std::string& peerId) {
  if (!isBootnode) return;
  pushToNewcomer(
      *this, peerId, proto::kDomainGossip, "[DOMAIN GOSSIP]",
      [this] {
        json::Json names = json::Json::object();
        {
          std::shared_lock lock(domainMu);
          for (const auto& [name, owner] : domains) {
            if (sendableName(name, owner)) names[name] = owner;
          }
        }
        if (domainRegistry) {
          for (const auto& [name, rec] : domainRegistry->GetAllDomains()) {
            if (sendableName(rec.Name, rec.PeerID)) names[rec.Name] = rec.PeerID;
          }
        }
        json::Json msg = {{"domains", names}};
        return std::pair{jsonLine(msg), names.size()};
      },
      "[DOMAIN GOSSIP] Sent {} valid domains to new peer {}");
}

void Node::gossipPeersToNewPeer(const std::string& peerId) {
  pushToNewcomer(
      *this, peerId, proto::kPeersGossip, "[PEERS GOSSIP]",
      [this, &peerId] {
        json::Record peers = nullptr;
        std::size_t count = 0;
        {
          std::shared_lock lock(peerRegistryMu);
          for (const auto& [peer, addrs] : peerRegistry) {
            if (peer == peerId) continue;
            json::Record entry;
            entry["peer_id"] = peer;
            entry["addrs"] = addrs;
            if (peers.is_null()) peers = json::Record::array();
            peers.push_back(std::move(entry));
            ++count;
          }
        }
        json::Record msg;
        msg["peers"] = std::move(peers);
        return std::pair{jsonLine(msg), count};
      },
      "[PEERS GOSSIP] Sent {} peers to new peer {}");
}

std::optional<std::string> Node::handlePeerGossip(p2p::JsonRequest req) {
  if (!acceptPushSender(*this, req, "[PEER GOSSIP]")) return std::nullopt;
  if (privatePeersOn(*this)) {
    log::line("[PEER GOSSIP] Skipping - private peers mode is enabled");
    return std::nullopt;
  }
  auto value = readMessage(req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "NewPeerGossip");
  std::string peer = f.text("peer_id");
  auto addrs = f.texts("addrs");
  if (!f.ok()) return std::nullopt;
  log::line("[PEER GOSSIP] Received info about peer {} from bootnode", log::sanitize(log::short_id_dots(peer)));
  addKnownPeerWithDomain(peer, addrs, "");
  (void)spawn(*this, "gossiped peer dial", [this, peer, addrs] { connectToGossipedPeer(*this, peer, addrs); });
  return std::nullopt;
}

std::optional<std::string> Node::handlePeersGossip(p2p::JsonRequest req) {
  if (!acceptPushSender(*this, req, "[PEERS GOSSIP]")) return std::nullopt;
  const std::string sender = req.peer.to_base58();
  if (privatePeersOn(*this)) {
    log::line("[PEERS GOSSIP] Skipping - private peers mode is enabled");
    return std::nullopt;
  }
  auto value = readMessage(req);
  std::vector<std::pair<std::string, std::vector<std::string>>> peers;
  std::optional<Error> error;
  if (value) {
    MessageFields f(*value, "PeersGossip");
    for (const auto& e : f.objects("peers")) {
      MessageFields pf(e, "NewPeerGossip");
      std::string peer = pf.text("peer_id");
      auto addrs = pf.texts("addrs");
      if (!pf.ok()) {
        error = *pf.error();
        break;
      }
      peers.emplace_back(std::move(peer), std::move(addrs));
    }
    if (!error && !f.ok()) error = *f.error();
  } else {
    error = value.error();
  }
  if (error) {
    log::line("[PEERS GOSSIP] Failed to decode: {}", log::sanitize(error->message()));
    return std::nullopt;
  }
  log::line("[PEERS GOSSIP] Received {} peers from bootnode {}", peers.size(), log::short_id_dots(sender));
  for (const auto& [peer, addrs] : peers) addKnownPeerWithDomain(peer, addrs, "");
  log::line("[PEERS GOSSIP] Saved peers to disk");
  return std::nullopt;
}

}  // namespace quorvane::node
