#include "node/bootnet/upkeep.h"

#include <memory>
#include <mutex>

#include "node/base/bootnode_pool.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

std::vector<p2p::Multiaddr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& t : texts) {
    if (auto ma = p2p::Multiaddr::parse(t)) out.push_back(*ma);
  }
  return out;
}

void setBootnodeReachable(Node& n, bool reachable) {
  std::unique_lock lock(n.bootnodeReachableMu);
  n.bootnodeReachable = reachable;
}

bool anyBootnodeConnected(const Node& n) {
  for (const auto& p : n.host->peers()) {
    if (n.IsBootnodePeer(p.to_base58())) return true;
  }
  return false;
}

// One reconnection task: wait out the delay, then try the bootstrap list in order.
void reconnect(Node& n, const std::shared_ptr<BootnodeMonitorState>& state, std::chrono::seconds delay) {
  struct Clear {
    BootnodeMonitorState& s;
    ~Clear() { s.reconnecting = false; }
  } clear{*state};

  if (delay.count() > 0 && !n.ctx.sleep_for(delay)) return;
  log::line("[BOOTNODE MONITOR] Attempting reconnection (attempt {})...", state->attempts.load());
  if (n.bootnodePool) {
    if (auto st = n.bootnodePool->Refresh(); !st) {
      log::line("[BOOTNODE MONITOR] Failed to refresh bootnode pool: {}", st.error());
    }
  }
  for (const auto& address : n.Bootstrap) {
    if (!n.connect(n.ctx.with_timeout(kReconnectDialTimeout), address)) continue;
    log::line("[BOOTNODE MONITOR] Successfully reconnected to bootnode!");
    setBootnodeReachable(n, true);
    auto regCtx = n.ctx.with_timeout(kReconnectDialTimeout);
    if (auto st = n.registerWithBootnode(regCtx); !st) {
      log::line("[BOOTNODE MONITOR] Failed to re-register: {}", st.error());
    } else {
      state->registrationOwed = false;
      log::line("[BOOTNODE MONITOR] Re-registered with bootnode");
      if (auto peers = n.fetchPeersFromBootnode(regCtx); !peers) {
        log::line("[BOOTNODE MONITOR] Failed to fetch peers: {}", peers.error());
      } else {
        log::line("[BOOTNODE MONITOR] Fetched peer list from bootnode");
      }
    }
    state->attempts = 0;
    return;
  }
  log::line("[BOOTNODE MONITOR] Reconnection attempt {} failed, will retry...", state->attempts.load());
}

}  // namespace

MonitorPass monitorStep(BootnodeMonitorState& state, bool connected, bool droppedSinceLastPass) {
  MonitorPass pass;
  if (state.wasConnected && (!connected || droppedSinceLastPass)) {
    pass.lost = true;
    state.attempts = 0;
    state.registrationOwed = true;
  }
  if ((!state.wasConnected || pass.lost) && connected) {
    pass.established = true;
    state.attempts = 0;
  }
  if ((!connected || state.registrationOwed.load()) && !state.reconnecting.load()) {
    int c = state.attempts.load();
    state.reconnecting = true;
    state.attempts = c + 1;
    pass.startTask = true;
    pass.delay = reconnectDelay(c);
    pass.attemptNumber = c + 1;
  }
  state.wasConnected = connected;
  return pass;
}

void Node::connectToKnownPeers(const Context&) {
  if (privatePeersOn(*this)) {
    log::line("[DEBUG] connectToKnownPeers: Skipping - private peers mode is enabled");
    return;
  }
  std::unordered_map<std::string, std::vector<std::string>> known;
  {
    std::shared_lock lock(knownPeersMu);
    known = knownPeers;
  }
  if (known.empty()) return;
  log::line("[PEER DISCOVERY] Loading {} known peers into peerstore (relay-only, no direct connections)", known.size());
  const std::string self = PeerID();
  for (const auto& [peer, addrs] : known) {
    if (peer == self || IsBootnodePeer(peer)) continue;
    auto id = p2p::PeerId::parse(peer);
    if (!id) continue;
    auto parsed = parseAddrs(addrs);
    if (!parsed.empty()) (void)host->add_addrs(*id, parsed, kKnownPeerAddrTtl);
  }
}

void Node::periodicPeerReconnect(const Context& loopCtx) {
  while (loopCtx.sleep_for(kKnownPeerRefreshPeriod)) {
    if (privatePeersOn(*this)) continue;
    const std::string self = PeerID();
    std::shared_lock lock(knownPeersMu);
    for (const auto& [peer, addrs] : knownPeers) {
      if (peer == self) continue;
      auto id = p2p::PeerId::parse(peer);
      if (!id) continue;
      auto parsed = parseAddrs(addrs);
      if (!parsed.empty()) (void)host->add_addrs(*id, parsed, kKnownPeerAddrTtl);
    }
  }
}

void watchBootnodeDrops(const std::shared_ptr<Node>& node) {
  std::weak_ptr<Node> weak = node;
  node->host->on_disconnected([weak](const p2p::PeerId& peer, const p2p::Multiaddr&) {
    auto n = weak.lock();
    if (!n || !n->IsBootnodePeer(peer.to_base58())) return;
    if (!anyBootnodeConnected(*n)) n->bootnodesDropped = true;
  });
}

void Node::monitorBootnodeConnection(const Context& loopCtx) {
  auto state = std::make_shared<BootnodeMonitorState>();
  while (loopCtx.sleep_for(kMonitorPeriod)) {
    if (privatePeersOn(*this)) {
      setBootnodeReachable(*this, false);
      continue;
    }
    const bool dropped = bootnodesDropped.exchange(false);
    bool connected = anyBootnodeConnected(*this);
    setBootnodeReachable(*this, connected);
    auto pass = monitorStep(*state, connected, dropped);
    if (pass.lost) log::line("[BOOTNODE MONITOR] All bootnodes disconnected! Will attempt reconnection...");
    if (pass.established) log::line("[BOOTNODE MONITOR] Bootnode connection established!");
    if (pass.startTask) {
      (void)spawn(*this, "bootnode reconnect", [this, state, delay = pass.delay] { reconnect(*this, state, delay); });
    }
  }
}

}  // namespace quorvane::node
