#include "node/core/startup.h"

#include <array>
#include <chrono>
#include <thread>

#include "node/base/bootnode_pool.h"
#include "node/bootnet/presence.h"
#include "node/games/manager.h"
#include "node/lan/tun_manager.h"
#include "p2p/host.h"
#include "p2p/pubsub.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;
using enum ProtocolScope;

constexpr auto kOwnInfoPushDelay = 2s;
constexpr auto kPoolRefreshPeriod = 300s;

constexpr std::array<ProtocolEntry, 39> kProtocols{{
    {"/quorvane/domain/1.0.0", "handleDomainStream", BootnodesOnly, nullptr, &Node::handleDomainStream},
    {"/quorvane/relay/1.0.0", "handleRelayMessage", BootnodesOnly},
    {"/quorvane/filerelay/1.0.0", "handleFileRelay", BootnodesOnly},
    {"/quorvane/relay-dm-edit/1.0.0", "handleRelayDMEdit", BootnodesOnly},
    {"/quorvane/httprelay/1.0.0", "handleHTTPRelay", BootnodesOnly, nullptr, &Node::handleHTTPRelay},
    {"/quorvane/roommsg/1.0.0", "handleRoomMessageRelay", BootnodesOnly},
    {"/quorvane/txrelay/1.0.0", "handleTransactionRelay", BootnodesOnly},
    {"/quorvane/nudge-relay/1.0.0", "handleNudgeRelay", BootnodesOnly},
    {"/quorvane/domain-payment/1.0.0", "handleDomainPaymentNotification", BootnodesOnly},
    {"/quorvane/domain-payment-sync/1.0.0", "handleDomainPaymentSync", BootnodesOnly},
    {"/quorvane/callrelay/1.0.0", "handleCallRelay", BootnodesOnly},
    {"/quorvane/roomreg/1.0.0", "handleRoomRegistry", BootnodesOnly},
    {"/quorvane/peerreg/1.0.0", "handlePeerRegistry", BootnodesOnly, &Node::handlePeerRegistry},
    {"/quorvane/domainsync/1.0.0", "handleDomainSync", BootnodesOnly, nullptr, &Node::handleDomainSync},
    {"/quorvane/admin-contract-write/1.0.0", "handleAdminContractWrite", BootnodesOnly},
    {"/quorvane/admin/ban/1.0.0", "handleAdminBanRequest", BootnodesOnly},
    {"/quorvane/admin/1.0.0", "handleAdminCommand", BootnodesOnly},
    {"/quorvane/dm/1.0.0", "handleDirectMessage", EveryNode},
    {"/quorvane/dm-edit/1.0.0", "handleDMEditDelete", EveryNode},
    {"/quorvane/http/1.0.0", "handleHTTPRequest", EveryNode, nullptr, &Node::handleHTTPRequest},
    {"/quorvane/roombroadcast/1.0.0", "handleRoomBroadcast", EveryNode},
    {"/quorvane/peergossip/1.0.0", "handlePeerGossip", EveryNode, &Node::handlePeerGossip},
    {"/quorvane/peerstatus/1.0.0", "handlePeerStatusGossip", EveryNode, &Node::handlePeerStatusGossip},
    {"/quorvane/onlinestatus/1.0.0", "handleOnlineStatusSync", EveryNode, &Node::handleOnlineStatusSync},
    {"/quorvane/domaingossip/1.0.0", "handleDomainGossip", EveryNode, nullptr, &Node::handleDomainGossip},
    {"/quorvane/peersgossip/1.0.0", "handlePeersGossip", EveryNode, &Node::handlePeersGossip},
    {"/quorvane/roomgossip/1.0.0", "handleRoomGossip", EveryNode, &Node::handleRoomGossip},
    {"/quorvane/pagevisibility/1.0.0", "handlePageVisibilityGossip", EveryNode, &Node::handlePageVisibilityGossip},
    {"/quorvane/subadmins/1.0.0", "handleSubAdminGossip", EveryNode, &Node::handleSubAdminGossip},
    {"/quorvane/bootnodealiases/1.0.0", "handleBootnodeAliasGossip", EveryNode, &Node::handleBootnodeAliasGossip},
    {"/quorvane/peerinfo/1.0.0", "handlePeerInfoGossip", EveryNode, &Node::handlePeerInfoGossip},
    {"/quorvane/transaction/1.0.0", "handleTransactionNotification", EveryNode},
    {"/quorvane/nudge/1.0.0", "handleNudge", EveryNode},
    {"/quorvane/call/1.0.0", "handleCallStream", EveryNode},
    {"/quorvane/filetransfer/1.0.0", "handleFileTransfer", EveryNode},
    {"/quorvane/ban-notify/1.0.0", "handleBanNotification", EveryNode},
    {"/quorvane/privacy-update/1.0.0", "handlePrivacyUpdate", EveryNode},
    {"/quorvane/privacy-gossip/1.0.0", "handlePrivacyGossip", EveryNode},
    {"/quorvane/games/poker/1.0.0", "handlePokerMessage", EveryNode},
}};

// A protocol whose feature is not built yet: the stream ends without an answer.
void closeUnanswered(p2p::Stream stream) { (void)stream.close(); }

void registerProtocols(const std::shared_ptr<Node>& node, ProtocolScope scope) {
  std::weak_ptr<Node> weak = node;
  for (const auto& p : kProtocols) {
    if (p.scope != scope) continue;
    StreamMethod method = p.method;
    JsonMethod jsonMethod = p.json;
    Status st;
    if (jsonMethod) {
      st = node->host->set_json_handler(std::string(p.id), [weak, jsonMethod](p2p::JsonRequest req) -> std::optional<std::string> {
        auto n = weak.lock();
        if (!n) return std::nullopt;
        return ((*n).*jsonMethod)(std::move(req));
      });
    } else {
      st = node->host->set_stream_handler(std::string(p.id), [weak, method](p2p::Stream stream) {
        auto n = weak.lock();
        if (!n || !method) return closeUnanswered(std::move(stream));
        ((*n).*method)(std::move(stream));
      });
    }
    if (!st) log::line("[NODE] Warning: Failed to register {}: {}", p.id, st.error());
  }
}

void joinBanTopic(const std::shared_ptr<Node>& node) {
  auto topic = node->ps->join("quorvane:bans");
  if (!topic) {
    log::line("[BAN GOSSIP] Warning: Failed to join ban topic: {}", topic.error());
    return;
  }
  node->banTopic = std::make_shared<p2p::Topic>(std::move(*topic));
  auto sub = node->banTopic->subscribe();
  if (!sub) {
    log::line("[BAN GOSSIP] Warning: Failed to subscribe to ban topic: {}", sub.error());
    return;
  }
  node->banSub = std::make_shared<p2p::Subscription>(std::move(*sub));
  startTask(node, [](const std::shared_ptr<Node>& n) { n->handleBanGossip(n->ctx, n->banSub); });
  log::line("[BAN GOSSIP] Subscribed to ban notifications topic");
}

void startTun(const std::shared_ptr<Node>& node) {
  log::line("[TUN] Initializing TUN interface...");
  auto tun = NewTunManager(node->ctx, node->host, node->ps, node->dataDir);
  if (!tun) {
    log::line("[TUN] Warning: Failed to initialize TUN interface: {}", tun.error());
    log::line("[TUN] Continuing without TUN support");
    return;
  }
  node->tunManager = *tun;
  log::line("[TUN] TUN interface initialized successfully - LAN IP: {}", node->tunManager->selfIP);
}

void periodicPoolRefresh(const std::shared_ptr<Node>& node) {
  while (node->ctx.sleep_for(kPoolRefreshPeriod)) {
    if (auto st = node->bootnodePool->Refresh(); !st) {
      log::line("[BOOTNODE POOL] Refresh failed: {}", st.error());
    } else {
      log::line("[BOOTNODE POOL] Refreshed, {} bootnodes in pool", node->bootnodePool->Size());
    }
  }
}

void loadSavedGames(const std::shared_ptr<Node>& node) {
  if (auto st = node->gamesManager->LoadFromFile(node->dataDir); !st)
    log::line("[GAMES] Warning: Failed to load persisted games: {}", st.error());
  std::weak_ptr<Node> weak = node;
  node->gamesManager->SetSaveCallback([weak] {
    auto n = weak.lock();
    if (!n) return;
    if (auto st = n->gamesManager->SaveToFile(n->dataDir); !st) {
      log::line("[GAMES] Warning: Failed to save games: {}", st.error());
    } else {
      log::line("[GAMES] Saved poker tables to disk");
    }
  });
}

}  // namespace

std::span<const ProtocolEntry> nodeProtocols() { return kProtocols; }

void startTask(const std::shared_ptr<Node>& node, std::function<void(const std::shared_ptr<Node>&)> task) {
  Node* raw = node.get();
  if (!node->tasks) {
    std::thread([node, task = std::move(task)] { task(node); }).detach();
    return;
  }
  // The group is closed before the Node goes away, so the task may use it freely; the
  // shared pointer it gets is a non-owning alias for the functions that want one.
  (void)node->tasks->spawn("startup", [raw, task = std::move(task)](const Context&) {
    task(std::shared_ptr<Node>(std::shared_ptr<Node>(), raw));
  });
}

void registerHandlersAndStartTasks(const std::shared_ptr<Node>& node, bool enableTun) {
  if (!node->isBootnode) {
    log::line("[NODE] Running in RELAY MODE - all peer communication goes through bootnodes");
    startTask(node, [](const std::shared_ptr<Node>& n) { n->connectToKnownPeers(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicPeerReconnect(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->expireOnlinePeers(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->monitorBootnodeConnection(n->ctx); });
  }
  if (node->isBootnode) registerProtocols(node, BootnodesOnly);
  if (node->isBootnode) {
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicRoomGossip(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicOnlineStatusGossip(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicPageVisibilityGossip(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicSubAdminGossip(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicBootnodeAliasGossip(n->ctx); });
    startTask(node, [](const std::shared_ptr<Node>& n) { n->periodicDomainGossip(n->ctx); });
  }
  registerProtocols(node, EveryNode);
  joinBanTopic(node);
  if (node->isBootnode) registerPeerNotifiee(node);
  startTask(node, [](const std::shared_ptr<Node>& n) {
    if (!n->ctx.sleep_for(kOwnInfoPushDelay)) return;
    n->updateAndGossipOwnPeerInfo(n->MyDomain());
    log::line("[WALLET GOSSIP] Broadcasted wallet address to connected peers");
  });
  if (enableTun) startTun(node);
  startTask(node, periodicPoolRefresh);
  if (node->isBootnode) loadSavedGames(node);
  if (node->isBootnode) {
    log::line("[ADMIN] Bootnode started successfully (PeerID: {})", log::short_id(node->PeerID()));
  } else {
    log::line("[ADMIN] Node started successfully (PeerID: {})", log::short_id(node->PeerID()));
  }
}

}  // namespace quorvane::node
