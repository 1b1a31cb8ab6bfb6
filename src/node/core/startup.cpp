#include "node/core/startup.h"

#include <array>
#include <chrono>

#include "node/base/bootnode_pool.h"
#include "node/bootnet/wire.h"
#include "node/bootnet/presence.h"
#include "node/bootnet/upkeep.h"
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
    {"/quorvane/relay/1.0.0", "handleRelayMessage", BootnodesOnly, nullptr, &Node::handleRelayMessage},
    {"/quorvane/filerelay/1.0.0", "handleFileRelay", BootnodesOnly, &Node::handleFileRelay},
    {"/quorvane/relay-dm-edit/1.0.0", "handleRelayDMEdit", BootnodesOnly, nullptr, &Node::handleRelayDMEdit},
    {"/quorvane/httprelay/1.0.0", "handleHTTPRelay", BootnodesOnly, nullptr, &Node::handleHTTPRelay},
    {"/quorvane/roommsg/1.0.0", "handleRoomMessageRelay", BootnodesOnly, nullptr, &Node::handleRoomMessageRelay},
    {"/quorvane/txrelay/1.0.0", "handleTransactionRelay", BootnodesOnly, nullptr, &Node::handleTransactionRelay},
    {"/quorvane/nudge-relay/1.0.0", "handleNudgeRelay", BootnodesOnly, nullptr, &Node::handleNudgeRelay},
    {"/quorvane/domain-payment/1.0.0", "handleDomainPaymentNotification", BootnodesOnly, nullptr, &Node::handleDomainPaymentNotification},
    {"/quorvane/domain-payment-sync/1.0.0", "handleDomainPaymentSync", BootnodesOnly, nullptr, &Node::handleDomainPaymentSync},
    {"/quorvane/callrelay/1.0.0", "handleCallRelay", BootnodesOnly, nullptr, &Node::handleCallRelay},
    {"/quorvane/roomreg/1.0.0", "handleRoomRegistry", BootnodesOnly, nullptr, &Node::handleRoomRegistry},
    {proto::kPeerRegistry, "handlePeerRegistry", BootnodesOnly, nullptr, &Node::handlePeerRegistry},
    {"/quorvane/domainsync/1.0.0", "handleDomainSync", BootnodesOnly, nullptr, &Node::handleDomainSync},
    {"/quorvane/admin-contract-write/1.0.0", "handleAdminContractWrite", BootnodesOnly, nullptr, &Node::handleAdminContractWrite},
    {"/quorvane/admin/ban/1.0.0", "handleAdminBanRequest", BootnodesOnly, nullptr, &Node::handleAdminBanRequest},
    {"/quorvane/admin/1.0.0", "handleAdminCommand", BootnodesOnly, nullptr, &Node::handleAdminCommand},
    {"/quorvane/dm/1.0.0", "handleDirectMessage", EveryNode, nullptr, &Node::handleDirectMessage},
    {"/quorvane/dm-edit/1.0.0", "handleDMEditDelete", EveryNode, nullptr, &Node::handleDMEditDelete},
    {"/quorvane/http/1.0.0", "handleHTTPRequest", EveryNode, nullptr, &Node::handleHTTPRequest},
    {"/quorvane/roombroadcast/1.0.0", "handleRoomBroadcast", EveryNode, nullptr, &Node::handleRoomBroadcast},
    {proto::kPeerGossip, "handlePeerGossip", EveryNode, nullptr, &Node::handlePeerGossip},
    {proto::kPeerStatus, "handlePeerStatusGossip", EveryNode, nullptr, &Node::handlePeerStatusGossip},
    {proto::kOnlineStatus, "handleOnlineStatusSync", EveryNode, nullptr, &Node::handleOnlineStatusSync},
    {proto::kDomainGossip, "handleDomainGossip", EveryNode, nullptr, &Node::handleDomainGossip},
    {proto::kPeersGossip, "handlePeersGossip", EveryNode, nullptr, &Node::handlePeersGossip},
    {proto::kRoomGossip, "handleRoomGossip", EveryNode, nullptr, &Node::handleRoomGossip},
    {proto::kPageVisibility, "handlePageVisibilityGossip", EveryNode, nullptr, &Node::handlePageVisibilityGossip},
    {proto::kSubAdmins, "handleSubAdminGossip", EveryNode, nullptr, &Node::handleSubAdminGossip},
    {proto::kBootnodeAliases, "handleBootnodeAliasGossip", EveryNode, nullptr, &Node::handleBootnodeAliasGossip},
    {proto::kPeerInfo, "handlePeerInfoGossip", EveryNode, nullptr, &Node::handlePeerInfoGossip},
    {"/quorvane/transaction/1.0.0", "handleTransactionNotification", EveryNode, nullptr, &Node::handleTransactionNotification},
    {"/quorvane/nudge/1.0.0", "handleNudge", EveryNode, nullptr, &Node::handleNudge},
    {"/quorvane/call/1.0.0", "handleCallStream", EveryNode, nullptr, &Node::handleCallStream},
    {"/quorvane/filetransfer/1.0.0", "handleFileTransfer", EveryNode, &Node::handleFileTransfer},
    {"/quorvane/ban-notify/1.0.0", "handleBanNotification", EveryNode, nullptr, &Node::handleBanNotification},
    {"/quorvane/privacy-update/1.0.0", "handlePrivacyUpdate", EveryNode, nullptr, &Node::handlePrivacyUpdate},
    {"/quorvane/privacy-gossip/1.0.0", "handlePrivacyGossip", EveryNode, nullptr, &Node::handlePrivacyGossip},
    {"/quorvane/games/poker/1.0.0", "handlePokerMessage", EveryNode, &Node::handlePokerMessage},
}};

// Only protocols with a built handler are registered: identify does not advertise the
// others, and a peer's open of one fails instead of being closed without an answer.
void registerProtocols(const std::shared_ptr<Node>& node, ProtocolScope scope) {
  std::weak_ptr<Node> weak = node;
  for (const auto& p : kProtocols) {
    if (p.scope != scope || (!p.method && !p.json)) continue;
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
        if (!n) return (void)stream.close();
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
  node->tasks->spawn("ban gossip", [&n = *node](const Context& ctx) { n.handleBanGossip(ctx, n.banSub); });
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
  node->tunManager.store(*tun);
  log::line("[TUN] TUN interface initialized successfully - LAN IP: {}", (*tun)->selfIP);
}

void periodicPoolRefresh(Node& node, const Context& ctx) {
  while (ctx.sleep_for(kPoolRefreshPeriod)) {
    if (auto st = node.bootnodePool->Refresh(); !st) {
      log::line("[BOOTNODE POOL] Refresh failed: {}", st.error());
    } else {
      log::line("[BOOTNODE POOL] Refreshed, {} bootnodes in pool", node.bootnodePool->Size());
    }
  }
}

// Starts `loop` (a method that runs until its context ends) as the task `name`.
void startLoop(Node& node, std::string_view name, void (Node::*loop)(const Context&)) {
  if (!node.tasks->spawn(name, [&node, loop](const Context& ctx) { (node.*loop)(ctx); }))
    log::line("[NODE] Warning: Failed to start {}", name);
}

void loadSavedGames(const std::shared_ptr<Node>& node) {
  if (auto st = node->gamesManager->LoadFromFile(node->dataDir); !st)
    log::line("[GAMES] Warning: Failed to load persisted games: {}", st.error());
  std::weak_ptr<Node> weak = node;
  Node* raw = node.get();
  node->gamesManager->SetSpawner([raw](std::function<void()> save) {
    (void)raw->tasks->spawn("games-save", [save = std::move(save)](const Context&) { save(); });
  });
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

void registerHandlersAndStartTasks(const std::shared_ptr<Node>& node, bool enableTun) {
  if (!node->isBootnode) {
    log::line("[NODE] Running in RELAY MODE - all peer communication goes through bootnodes");
    startLoop(*node, "known peers", &Node::connectToKnownPeers);
    startLoop(*node, "peer reconnect", &Node::periodicPeerReconnect);
    startLoop(*node, "presence expiry", &Node::expireOnlinePeers);
    watchBootnodeDrops(node);
    startLoop(*node, "bootnode monitor", &Node::monitorBootnodeConnection);
    startLoop(*node, "private peers", &Node::enforcePrivatePeersMode);
  }
  if (node->isBootnode) registerProtocols(node, BootnodesOnly);
  if (node->isBootnode) {
    startLoop(*node, "room gossip", &Node::periodicRoomGossip);
    startLoop(*node, "presence gossip", &Node::periodicOnlineStatusGossip);
    startLoop(*node, "page visibility gossip", &Node::periodicPageVisibilityGossip);
    startLoop(*node, "sub-admin gossip", &Node::periodicSubAdminGossip);
    startLoop(*node, "bootnode alias gossip", &Node::periodicBootnodeAliasGossip);
    startLoop(*node, "domain gossip", &Node::periodicDomainGossip);
  }
  registerProtocols(node, EveryNode);
  joinBanTopic(node);
  if (node->tasks) (void)node->tasks->spawn("ban-status-checker", [raw = node.get()](const Context& c) { raw->startBanStatusChecker(c); });
  if (node->isBootnode) registerPeerNotifiee(node);
  node->tasks->spawn("own info push", [&n = *node](const Context& ctx) {
    if (!ctx.sleep_for(kOwnInfoPushDelay)) return;
    n.updateAndGossipOwnPeerInfo(n.MyDomain());
    log::line("[WALLET GOSSIP] Broadcasted wallet address to connected peers");
  });
  if (enableTun) startTun(node);
  node->tasks->spawn("bootnode pool refresh", [&n = *node](const Context& ctx) { periodicPoolRefresh(n, ctx); });
  if (node->isBootnode) loadSavedGames(node);
  node->tasks->spawn("poker time-outs", [&n = *node](const Context& ctx) { n.checkPokerTurnTimeouts(ctx); });
  if (node->isBootnode)
    node->tasks->spawn("games save", [&n = *node](const Context& ctx) { n.periodicGamesSave(ctx, n.dataDir); });
  if (node->isBootnode) {
    log::line("[ADMIN] Bootnode started successfully (PeerID: {})", log::short_id(node->PeerID()));
  } else {
    log::line("[ADMIN] Node started successfully (PeerID: {})", log::short_id(node->PeerID()));
  }
}

}  // namespace quorvane::node
