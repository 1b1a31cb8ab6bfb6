// Poker tables over the network: the authority queries, the sends, and the stream handler
// of the poker protocol. Every change of a table's hand happens under that table's write
// lock inside the games manager; no lock is held across a network call.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "games/protocol.h"
#include "node/base/bootnode_pool.h"
#include "node/core/node.h"
#include "node/games/manager.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

using quorvane::games::PokerMessage;
namespace gm = quorvane::games;
namespace msg = quorvane::games::msg;

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr std::size_t kMaxLine = 1 << 20;
constexpr auto kNextHandDelay = std::chrono::seconds(3);
// The longest that onlookers' snapshots wait for the seated players' sends to end.
constexpr auto kOnlookerHold = std::chrono::milliseconds(50);

std::string first8(std::string_view id) { return std::string(id.substr(0, std::min<std::size_t>(8, id.size()))); }

const std::vector<std::string>& pokerProtocols() {
  static const std::vector<std::string> ids{std::string(gm::PokerProtocolID)};
  return ids;
}

}  // namespace

/// One line up to and including the first newline, at most 1 MiB; a stream that ends
/// first, or a longer line, is an error. Bytes after the newline are never looked at.
Result<std::string> readPokerLine(const Context& ctx, p2p::Stream& stream) {
  std::string line;
  std::array<std::uint8_t, 4096> buf{};
  while (true) {
    auto n = stream.read(ctx, buf);
    if (!n) return fail(n.error());
    if (*n == 0) {
      if (line.empty()) return fail("EOF");
      return fail("unexpected EOF");
    }
    auto* begin = reinterpret_cast<const char*>(buf.data());
    std::string_view chunk(begin, *n);
    auto nl = chunk.find('\n');
    std::size_t take = nl == std::string_view::npos ? chunk.size() : nl;
    if (line.size() + take > kMaxLine) return fail("poker message exceeds {} bytes", kMaxLine);
    line.append(chunk.substr(0, take));
    if (nl != std::string_view::npos) return line;
  }
}

// ---- Authority -----------------------------------------------------------------------

bool Node::IsTableAuthority(std::string_view tableID) const {
  auto t = gamesManager->GetPokerTable(tableID);
  return t && t->IsAuthority(PeerID());
}

std::string Node::GetTableAuthorityID(std::string_view tableID) const {
  auto t = gamesManager->GetPokerTable(tableID);
  return t ? t->GetAuthority() : std::string();
}

namespace {
/// The bootnode of the pool that the table's ID maps to; empty without a pool.
std::string bootnodeForTable(const Node& n, std::string_view tableID) {
  if (!n.bootnodePool) return {};
  return n.bootnodePool->GetAssignedBootnodeForGame(tableID).str();
}
}  // namespace

std::string Node::AssignTableToBootnode(std::string_view tableID) {
  std::string pick = bootnodeForTable(*this, tableID);
  if (pick.empty()) return {};
  if (auto t = gamesManager->GetPokerTable(tableID)) t->SetAuthority(pick);
  return pick;
}

std::string Node::GetDomainByPeerID(std::string_view peerID) const {
  for (const auto& [name, owner] : ListDomains())
    if (owner == peerID) return name;
  return {};
}

bool Node::IsTableCreator(std::string_view tableID) const {
  auto t = gamesManager->GetPokerTable(tableID);
  return t && t->CreatorID() == PeerID();
}

std::string Node::GetTableCreatorID(std::string_view tableID) const {
  auto t = gamesManager->GetPokerTable(tableID);
  return t ? t->CreatorID() : std::string();
}

// ---- Sends ---------------------------------------------------------------------------

namespace {

/// Logs a send's outcome. A peer that cannot be reached is skipped silently.
void report(const p2p::PeerId& peer, const std::expected<void, p2p::SendError>& r, const char* errorPrefix,
            bool logSuccess) {
  if (r) {
    if (logSuccess) log::line("[POKER P2P] Sent message to {}", first8(peer.str()));
  } else if (r.error().stage != p2p::SendError::Stage::Open) {
    log::line("{} {}: {}", errorPrefix, first8(peer.str()), r.error().error);
  }
}

/// Opens within 5 s, writes and closes.
void deliver(Node& n, const Context& ctx, const p2p::PeerId& peer, std::string_view bytes, const char* errorPrefix,
             bool logSuccess) {
  report(peer, n.host->send_and_close(ctx.with_timeout(kOpenTimeout), peer, pokerProtocols(), bytes, kWriteTimeout),
         errorPrefix, logSuccess);
}

/// One send on a task of the node.
void spawnSend(Node& n, p2p::PeerId peer, std::shared_ptr<const std::string> bytes, const char* errorPrefix,
               bool logSuccess) {
  (void)n.tasks->spawn("poker-send", [&n, peer = std::move(peer), bytes, errorPrefix, logSuccess](const Context& ctx) {
    deliver(n, ctx, peer, *bytes, errorPrefix, logSuccess);
  });
}

/// Holds the onlookers' deliveries of one table snapshot back until every seated player's
/// send of it has ended (the peer took the stream) or `kOnlookerHold` has passed: the
/// players waiting to act get the machine's and the network's attention first.
class SeatedSends {
 public:
  /// Counts one send more; the count starts at one, for the caller still starting them.
  void add() {
    std::lock_guard l(mu_);
    ++left_;
  }
  void ended() {
    std::lock_guard l(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait_for(l, kOnlookerHold, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 1;
};

/// The delivery of one (table, peer) key's snapshots. A send's end runs on a bridge
/// thread, after the node may have closed: it touches only what the lane holds shared
/// (the task group and the manager with the outbox), never the node itself.
struct Lane {
  Node* node;
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<quorvane::games::Manager> manager;
  std::string key;
  p2p::PeerId peer;
  const char* errorPrefix;
  bool logSuccess;
  /// Told when the lane's first send has ended; only one send of a lane is in flight.
  std::shared_ptr<SeatedSends> seated;

  [[nodiscard]] games::SnapshotOutbox& outbox() const { return static_cast<games::Manager&>(*manager).outbox; }
  /// Ends the delivery: the next snapshot of the key starts a new one.
  void drain() const {
    while (outbox().next(key)) {
    }
  }
};

/// Starts sending `line` from the calling thread, without waiting for it. When the send
/// has ended and a newer snapshot of the key is pending, a task sends it (a bridge thread
/// must not start another send); the key stays busy until none is pending, so the peer
/// gets the key's snapshots in the order they were made.
void sendInLane(const std::shared_ptr<Lane>& lane, std::string line) {
  Node& n = *lane->node;
  n.host->send_and_close_async(
      n.ctx.with_timeout(kOpenTimeout), lane->peer, pokerProtocols(), std::make_shared<const std::string>(std::move(line)),
      kWriteTimeout, [lane](std::expected<void, p2p::SendError> sent) {
        report(lane->peer, sent, lane->errorPrefix, lane->logSuccess);
        if (auto s = std::exchange(lane->seated, nullptr)) s->ended();
        auto next = lane->outbox().next(lane->key);
        if (!next) return;
        bool spawned = lane->tasks->spawn("poker-snapshot", [lane, line = std::move(*next)](const Context& ctx) {
          if (ctx.done()) return lane->drain();
          sendInLane(lane, line);
        });
        // A refused task would leave the key busy forever; drain it so the next snapshot starts afresh.
        if (!spawned) lane->drain();
      });
}

/// Delivers the snapshots queued for one (table, peer) key, oldest first, until none is
/// pending.
void startOrderedDelivery(Node& n, std::string key, p2p::PeerId peer, const char* errorPrefix, bool logSuccess,
                          std::shared_ptr<SeatedSends> seated = nullptr) {
  auto lane = std::make_shared<Lane>(Lane{&n, n.tasks, n.gamesManager, std::move(key), std::move(peer), errorPrefix,
                                          logSuccess, std::move(seated)});
  if (auto first = lane->outbox().next(lane->key)) sendInLane(lane, std::move(*first));
}

}  // namespace

void Node::BroadcastPokerMessage(const PokerMessage& message) {
  auto bytes = std::make_shared<const std::string>(gm::EncodeLine(message));
  auto peers = host->peers();
  log::line("[POKER P2P] Broadcasting to {} peers", peers.size());
  for (auto& p : peers) spawnSend(*this, std::move(p), bytes, "[POKER P2P] Error sending to", true);
}

Status Node::SendPokerMessageToPeer(std::string_view peerID, const PokerMessage& message) {
  std::string bytes = gm::EncodeLine(message);
  auto peer = p2p::PeerId::parse(peerID);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  auto r = host->send_and_close(ctx.with_timeout(kOpenTimeout), *peer, pokerProtocols(), bytes, kWriteTimeout);
  if (!r) {
    if (r.error().stage == p2p::SendError::Stage::Open) return fail(r.error().error.wrap("error opening stream"));
    return fail(r.error().error.wrap("error sending message"));
  }
  return ok();
}

void Node::BroadcastPokerTableCreated(std::string_view tableID, std::string_view name, std::int64_t smallBlind,
                                      std::int64_t bigBlind, std::int64_t minBuyIn, std::int64_t maxBuyIn,
                                      std::int64_t maxPlayers) {
  auto t = gamesManager->GetPokerTable(tableID);
  bool admin = t && t->IsAdminCreated();
  std::string authority = GetTableAuthorityID(tableID);
  if (authority.empty()) authority = AssignTableToBootnode(tableID);
  gm::CreateTablePayload p{std::string(name), smallBlind, bigBlind, minBuyIn, maxBuyIn, maxPlayers, authority, admin};
  BroadcastPokerMessage(gm::NewPokerMessage(msg::CreateTable, tableID, PeerID(), gm::ToJson(p)));
}

void Node::BroadcastPokerTableJoined(std::string_view tableID, std::int64_t seat, std::int64_t buyIn) {
  BroadcastPokerMessage(
      gm::NewPokerMessage(msg::JoinTable, tableID, PeerID(), gm::ToJson(gm::JoinTablePayload{seat, buyIn})));
}

void Node::BroadcastPokerTableLeft(std::string_view tableID) {
  BroadcastPokerMessage(gm::NewPokerMessage(msg::LeaveTable, tableID, PeerID()));
}

void Node::BroadcastPokerTableDeleted(std::string_view tableID) {
  BroadcastPokerMessage(gm::NewPokerMessage(msg::DeleteTable, tableID, PeerID()));
  log::line("[POKER P2P] Broadcasted table deletion for {}", log::sanitize(tableID));
}

void Node::BroadcastPokerAction(std::string_view tableID, std::string_view action, std::int64_t amount) {
  BroadcastPokerMessage(gm::NewPokerMessage(msg::PlayerAction, tableID, PeerID(),
                                            gm::ToJson(gm::PlayerActionPayload{std::string(action), amount})));
}

void Node::BroadcastPokerGameState(std::string_view tableID) {
  auto t = gamesManager->GetPokerTable(tableID);
  if (!t) return;
  auto* mgr = static_cast<games::Manager*>(gamesManager.get());
  auto peers = host->peers();
  log::line("[POKER P2P] Broadcasting to {} peers", peers.size());
  const std::string self = PeerID();
  // The seated players' snapshots go out first: they are the ones waiting to act on them.
  // The onlookers' deliveries that this snapshot starts wait until the seated players'
  // sends have ended, so that the authority's processor and uplink serve the players first.
  // Every snapshot is queued at once, in the loop, so each peer's order stays the order made.
  const auto firstOnlooker = std::stable_partition(
      peers.begin(), peers.end(), [&](const p2p::PeerId& p) { return t->GetPlayer(p.str()).has_value(); });
  const char* prefix = "[POKER P2P] Error sending to";
  auto seatedSends = std::make_shared<SeatedSends>();
  std::vector<std::pair<std::string, p2p::PeerId>> onlookerStarts;
  // Every onlooker's view is the same (no hole cards), so it is made once, for the first
  // onlooker whose view shows no seat of its own, and sent to the others as it is.
  std::optional<std::string> onlookers;
  for (auto it = peers.begin(); it != peers.end(); ++it) {
    auto& p = *it;
    std::string line;
    if (onlookers && !t->GetPlayer(p.str())) {
      line = *onlookers;
    } else {
      auto view = t->ToGameState(p.str());
      const bool seated = std::ranges::any_of(view.Players, [&](const auto& s) { return s.PeerID == p.str(); });
      line = gm::EncodeLine(gm::NewPokerMessage(msg::GameState, tableID, self, gm::ToJson(view)));
      if (!seated && !onlookers) onlookers = line;
    }
    std::string key = fmt::format("state|{}|{}", tableID, p.str());
    if (!mgr->outbox.put(key, std::move(line))) continue;
    if (it >= firstOnlooker) {
      onlookerStarts.emplace_back(std::move(key), std::move(p));
    } else {
      seatedSends->add();
      startOrderedDelivery(*this, std::move(key), std::move(p), prefix, true, seatedSends);
    }
  }
  if (!onlookerStarts.empty()) {
    auto starts = std::make_shared<decltype(onlookerStarts)>(std::move(onlookerStarts));
    auto startOnlookers = [this, starts, prefix] {
      for (auto& [key, p] : *starts) startOrderedDelivery(*this, std::move(key), std::move(p), prefix, true);
    };
    // On a closing node the sends fail at once and their lanes end as usual.
    if (!tasks->spawn("poker-onlookers", [seatedSends, startOnlookers](const Context&) {
          seatedSends->wait();
          startOnlookers();
        }))
      startOnlookers();
  }
  seatedSends->ended();  // the loop's own count: every seated send has been started
  if (isBootnode && t->IsAuthority(self)) syncGameStateToBootnodes(tableID);
}

void Node::syncGameStateToBootnodes(std::string_view tableID) {
  if (!bootnodePool || bootnodePool->Size() < 2) return;
  auto t = gamesManager->GetPokerTable(tableID);
  if (!t) return;
  auto* mgr = static_cast<games::Manager*>(gamesManager.get());
  const std::string self = PeerID();
  for (auto& b : bootnodePool->GetAllBootnodes()) {
    if (b.str() == self) continue;
    auto view = t->ToGameState(b.str());
    std::string line = gm::EncodeLine(gm::NewPokerMessage(msg::BootnodeSync, tableID, self, gm::ToJson(view)));
    std::string key = fmt::format("sync|{}|{}", tableID, b.str());
    if (mgr->outbox.put(key, std::move(line)))
      startOrderedDelivery(*this, std::move(key), std::move(b), "[POKER BOOTNODE SYNC] Error sending to bootnode", false);
  }
}

Status Node::SendPokerStartRequest(std::string_view tableID, std::string_view authorityID) {
  return SendPokerMessageToPeer(authorityID, gm::NewPokerMessage(msg::RequestStart, tableID, PeerID()));
}

Status Node::SendPokerActionRequest(std::string_view tableID, std::string_view authorityID, std::string_view action,
                                    std::int64_t amount) {
  return SendPokerMessageToPeer(authorityID,
                                gm::NewPokerMessage(msg::RequestAction, tableID, PeerID(),
                                                    gm::ToJson(gm::PlayerActionPayload{std::string(action), amount})));
}

void Node::startPokerNextHandTask(std::string_view tableID) {
  (void)tasks->spawn("poker-next-hand", [this, id = std::string(tableID)](const Context& c) {
    if (!c.sleep_for(kNextHandDelay)) return;
    gamesManager->CheckAndStartNextHand(id);
    if (gamesManager->GetPokerTable(id)) BroadcastPokerGameState(id);
  });
}

// ---- Handlers ------------------------------------------------------------------------

namespace {

std::string displayName(const Node& n, std::string_view peer) {
  std::string d = n.GetDomainByPeerID(peer);
  return d.empty() ? first8(peer) + "..." : d;
}

bool handEnded(const gm::Table& t) {
  std::string phase = t.GamePhase();
  return phase == poker::PhaseShowdown || phase == poker::PhaseWaiting;
}

void handleCreateTable(Node& n, std::string_view sender, const PokerMessage& m) {
  auto p = gm::CreateTablePayloadFromJson(m.Payload);
  if (!p) {
    log::line("[POKER P2P] Error unmarshaling create table payload: {}", p.error());
    return;
  }
  if (n.gamesManager->GetPokerTable(m.TableID)) {
    log::line("[POKER P2P] Table {} already exists", log::sanitize(m.TableID));
    return;
  }
  // A peer may name itself or a bootnode as the authority, and only an administrator may
  // mark a table admin-created; anything else falls back to this node's own pick.
  std::string authority = p->AuthorityID;
  if (!authority.empty() && authority != sender && !n.IsBootnodePeer(authority)) authority.clear();
  bool admin = p->AdminCreated && n.IsAdminOrSubAdmin(sender);
  log::line("[POKER P2P] Creating table {} from remote (admin_created={}, authority={})", log::sanitize(m.TableID),
            admin, log::sanitize(authority));
  // The table is seen by other handlers only with its authority set: the creator's join
  // may arrive on a stream of its own while this one is still being handled.
  if (authority.empty()) authority = bootnodeForTable(n, m.TableID);
  auto t = n.gamesManager->CreatePokerTableWithID(
      m.TableID, {p->Name, p->SmallBlind, p->BigBlind, p->MinBuyIn, p->MaxBuyIn, p->MaxPlayers}, sender,
      [&](gm::Table& table) {
        if (!authority.empty()) table.SetAuthority(authority);
        table.SetAdminCreated(admin);
      });
  if (!t) {
    log::line("[POKER P2P] Error creating table: {}", t.error());
    return;
  }
  if (admin) log::line("[POKER P2P] Marked table {} as admin-created", log::sanitize(m.TableID));
  log::line("[POKER P2P] Created table {} with authority {}, admin_created={}", log::sanitize(m.TableID),
            (*t)->GetAuthority(), admin);
  n.gamesManager->SaveSoon();
}

void handleDeleteTable(Node& n, std::string_view sender, const PokerMessage& m) {
  if (!n.IsAdminOrSubAdmin(sender)) {
    log::line("[POKER P2P] Ignoring table deletion from non-admin {}", log::short_id(sender));
    return;
  }
  if (!n.gamesManager->GetPokerTable(m.TableID)) {
    log::line("[POKER P2P] Table {} already doesn't exist locally", log::sanitize(m.TableID));
    return;
  }
  if (!n.gamesManager->DeletePokerTable(m.TableID)) n.gamesManager->ForceDeletePokerTable(m.TableID);
  log::line("[POKER P2P] Deleted table {} from remote peer notification", log::sanitize(m.TableID));
}

void handleJoinTable(Node& n, const Context& ctx, std::string_view player, const PokerMessage& m) {
  auto p = gm::JoinTablePayloadFromJson(m.Payload);
  if (!p) {
    log::line("[POKER P2P] Error unmarshaling join table payload: {}", p.error());
    return;
  }
  std::shared_ptr<gm::Table> t;
  for (int i = 0; i < 5; ++i) {
    if ((t = n.gamesManager->GetPokerTable(m.TableID))) break;
    if (i < 4 && !ctx.sleep_for(std::chrono::milliseconds(100))) return;
  }
  if (!t) {
    log::line("[POKER P2P] Table {} not found for join request (after retry)", log::sanitize(m.TableID));
    return;
  }
  if (!n.IsTableAuthority(m.TableID)) {
    log::line("[POKER P2P] Ignoring join request - not the table authority (will receive state update)");
    return;
  }
  std::string name = displayName(n, player);
  log::line("[POKER P2P] Processing join: player {} at seat {} (table has {} players, admin_created={})",
            log::short_id(player), p->SeatIndex, t->GetPlayerCount(), t->IsAdminCreated());
  int seat = static_cast<int>(std::clamp<std::int64_t>(p->SeatIndex, INT32_MIN, INT32_MAX));
  // Two joiners may name the same seat (a table imported from a bootnode's list comes
  // without its players); the authority knows the seats and seats the second elsewhere.
  if (int given = t->SeatForJoin(seat, player); given != seat) {
    log::line("[POKER P2P] Seat {} is taken; seating player {} at seat {}", seat, log::short_id(player), given);
    seat = given;
  }
  if (auto st = n.gamesManager->JoinPokerTable(m.TableID, player, name, seat, p->BuyIn); !st) {
    log::line("[POKER P2P] Error joining table (seat {} may be occupied): {}", p->SeatIndex, st.error());
    return;
  }
  log::line("[POKER P2P] Player {} ({}) joined table {} at seat {} (now {} players)", log::short_id(player),
            log::sanitize(name), log::sanitize(m.TableID), seat, t->GetPlayerCount());
  if (n.gamesManager->TryAutoStartGame(m.TableID))
    log::line("[POKER P2P] Auto-started game for table {}", log::sanitize(m.TableID));
  n.BroadcastPokerGameState(m.TableID);
}

void handleLeaveTable(Node& n, std::string_view player, const PokerMessage& m) {
  auto t = n.gamesManager->GetPokerTable(m.TableID);
  if (!t) {
    log::line("[POKER P2P] Table {} not found for leave request", log::sanitize(m.TableID));
    return;
  }
  if (!n.IsTableAuthority(m.TableID)) {
    log::line("[POKER P2P] Ignoring leave request - not the table authority (will receive state update)");
    return;
  }
  log::line("[POKER P2P] Before leave: table {} has {} players", log::sanitize(m.TableID), t->GetPlayerCount());
  if (auto st = n.gamesManager->LeavePokerTable(m.TableID, player); !st) {
    log::line("[POKER P2P] Error leaving table: {}", st.error());
    return;
  }
  log::line("[POKER P2P] Player {} left table {} (remaining: {})", log::short_id(player), log::sanitize(m.TableID),
            t->GetPlayerCount());
  n.BroadcastPokerGameState(m.TableID);
}

void handleRequestStart(Node& n, std::string_view player, const PokerMessage& m) {
  if (!n.gamesManager->GetPokerTable(m.TableID)) {
    log::line("[POKER P2P] Table {} not found for start request", log::sanitize(m.TableID));
    return;
  }
  if (!n.IsTableAuthority(m.TableID)) {
    log::line("[POKER P2P] Ignoring start request - not the table authority");
    return;
  }
  log::line("[POKER P2P] Processing start request from {} for table {}", player, log::sanitize(m.TableID));
  if (auto st = n.gamesManager->StartPokerGame(m.TableID); !st) {
    log::line("[POKER P2P] Error starting game: {}", st.error());
    return;
  }
  n.BroadcastPokerGameState(m.TableID);
}

void handleRequestAction(Node& n, std::string_view player, const PokerMessage& m, const char* decodeError) {
  auto p = gm::PlayerActionPayloadFromJson(m.Payload);
  if (!p) {
    log::line("{}: {}", decodeError, p.error());
    return;
  }
  auto t = n.gamesManager->GetPokerTable(m.TableID);
  if (!t) {
    log::line("[POKER P2P] Table {} not found for action request", log::sanitize(m.TableID));
    return;
  }
  if (!n.IsTableAuthority(m.TableID)) {
    log::line("[POKER P2P] Ignoring action request - not the table authority");
    return;
  }
  log::line("[POKER P2P] Processing action request: {} from {}", log::sanitize(p->Action), player);
  if (auto st = n.gamesManager->ProcessPokerAction(m.TableID, player, *p); !st) {
    log::line("[POKER P2P] Error processing action: {}", st.error());
    return;
  }
  n.BroadcastPokerGameState(m.TableID);
  if (t->HasGame() && handEnded(*t)) n.startPokerNextHandTask(m.TableID);
}

void handleGameState(Node& n, std::string_view sender, const PokerMessage& m) {
  auto t = n.gamesManager->GetPokerTable(m.TableID);
  if (!t || !t->IsAuthority(sender)) {
    log::line("[POKER P2P] Ignoring game state for {} from non-authority {}", log::sanitize(m.TableID),
              log::short_id(sender));
    return;
  }
  auto s = gm::GameStatePayloadOf(m);
  if (!s) {
    log::line("[POKER P2P] Error unmarshaling game state payload: {}", s.error());
    return;
  }
  n.gamesManager->SyncPokerTableState(m.TableID, *s, {n.PeerID()});
  log::line("[POKER P2P] Synced game state for table {} (phase: {}, players: {})", log::sanitize(m.TableID),
            log::sanitize(s->Phase), s->Players.size());
}

void handleBootnodeSync(Node& n, std::string_view sender, const PokerMessage& m) {
  if (!n.isBootnode) {
    log::line("[POKER BOOTNODE SYNC] Ignoring sync message - not a bootnode");
    return;
  }
  if (!n.IsBootnodePeer(sender)) {
    log::line("[POKER BOOTNODE SYNC] Ignoring sync from non-bootnode {}", log::short_id(sender));
    return;
  }
  auto s = gm::GameStatePayloadOf(m);
  if (!s) {
    log::line("[POKER BOOTNODE SYNC] Error unmarshaling payload: {}", s.error());
    return;
  }
  if (!n.gamesManager->GetPokerTable(m.TableID)) {
    log::line("[POKER BOOTNODE SYNC] Creating table {} from bootnode sync", log::sanitize(m.TableID));
    auto t = n.gamesManager->CreatePokerTableWithID(
        m.TableID, {s->TableName, s->SmallBlind, s->BigBlind, s->MinBuyIn, s->MaxBuyIn, 8}, sender);
    if (!t) {
      log::line("[POKER BOOTNODE SYNC] Error creating table: {}", t.error());
      return;
    }
  }
  if (n.IsTableAuthority(m.TableID)) return;
  n.gamesManager->SyncPokerTableState(m.TableID, *s, {});
  log::line("[POKER BOOTNODE SYNC] Synced table {} from bootnode (phase: {})", log::sanitize(m.TableID),
            log::sanitize(s->Phase));
}

void handleRequestTables(Node& n, const Context& ctx, p2p::Stream& stream, std::string_view sender) {
  log::line("[POKER P2P] Handling tables request from {}", log::short_id(sender));
  std::vector<gm::TableFullInfo> list;
  for (const auto& t : n.gamesManager->GetPokerTables()) list.push_back(gm::FullInfoOf(*t));
  std::string line =
      gm::EncodeLine(gm::NewPokerMessage(msg::TablesList, "", n.PeerID(), gm::TablesListToJson(list)));
  if (auto st = stream.write(ctx.with_timeout(kWriteTimeout), line); !st) {
    log::line("[POKER P2P] Error sending tables list: {}", st.error());
    return;
  }
  log::line("[POKER P2P] Sent {} tables to {}", list.size(), log::short_id(sender));
}

}  // namespace

void Node::handlePokerTablesList(std::string_view sender, const PokerMessage& m, bool fromIncomingStream) {
  auto list = gm::TablesListFromJson(m.Payload);
  if (!list) {
    log::line("[POKER P2P] Error unmarshaling tables list payload: {}", list.error());
    return;
  }
  if (fromIncomingStream && !IsBootnodePeer(sender)) {
    log::line("[POKER P2P] Ignoring tables list from non-bootnode {}", log::short_id(sender));
    return;
  }
  log::line("[POKER P2P] Received {} tables from bootnode {}", list->size(), log::short_id(sender));
  bool imported = false;
  for (const auto& e : *list) {
    const auto& i = e.Info;
    if (gamesManager->GetPokerTable(i.TableID)) continue;
    auto t = gamesManager->CreatePokerTableWithID(
        i.TableID, {i.Name, i.SmallBlind, i.BigBlind, i.MinBuyIn, i.MaxBuyIn, i.MaxPlayers}, e.CreatorID,
        [&](gm::Table& table) {
          table.SetAuthority(e.AuthorityID);
          table.SetAdminCreated(e.AdminCreated);
        });
    if (!t) {
      log::line("[POKER P2P] Error creating table from sync: {}", t.error());
      continue;
    }
    log::line("[POKER P2P] Imported table {} ({}) admin_created={}", log::sanitize(i.Name), log::sanitize(i.TableID),
              e.AdminCreated);
    imported = true;
  }
  if (imported) gamesManager->SaveSoon();
}

void Node::handlePokerMessage(p2p::Stream stream) {
  // The lines of a message go out in one write once it is handled, off the path from a
  // snapshot or an action to its effect; a handler that may wait writes them first.
  log::Hold held;
  const std::string sender = stream.remote_peer().str();
  log::line("[POKER P2P] Received message from {}", sender);
  Context c = ctx.with_timeout(kReadTimeout);
  auto line = readPokerLine(c, stream);
  if (!line) {
    log::line("[POKER P2P] Error reading message: {}", line.error());
    (void)stream.close();
    return;
  }
  auto m = gm::DecodePokerMessage(*line);
  if (!m) {
    log::line("[POKER P2P] Error unmarshaling message: {}", m.error());
    (void)stream.close();
    return;
  }
  log::line("[POKER P2P] Message type: {}, table: {}, from: {}", log::sanitize(m->Type), log::sanitize(m->TableID),
            log::sanitize(m->PlayerID));
  if (m->Type != msg::RequestTables && m->PlayerID != sender) {
    log::line("[POKER P2P] Dropping message whose player_id is not the sender {}", log::short_id(sender));
    (void)stream.close();
    return;
  }
  const std::string& t = m->Type;
  if (t == msg::JoinTable || t == msg::RequestTables) held.release();
  if (t == msg::CreateTable) {
    handleCreateTable(*this, sender, *m);
  } else if (t == msg::DeleteTable) {
    handleDeleteTable(*this, sender, *m);
  } else if (t == msg::JoinTable) {
    handleJoinTable(*this, c, sender, *m);
  } else if (t == msg::LeaveTable) {
    handleLeaveTable(*this, sender, *m);
  } else if (t == msg::RequestStart) {
    handleRequestStart(*this, sender, *m);
  } else if (t == msg::RequestAction) {
    handleRequestAction(*this, sender, *m, "[POKER P2P] Error unmarshaling request action payload");
  } else if (t == msg::PlayerAction) {
    handleRequestAction(*this, sender, *m, "[POKER P2P] Error unmarshaling player action payload");
  } else if (t == msg::GameState) {
    handleGameState(*this, sender, *m);
  } else if (t == msg::BootnodeSync) {
    handleBootnodeSync(*this, sender, *m);
  } else if (t == msg::RequestTables) {
    handleRequestTables(*this, c, stream, sender);
  } else if (t == msg::TablesList) {
    handlePokerTablesList(sender, *m, true);
  } else {
    log::line("[POKER P2P] Unknown message type: {}", log::sanitize(t));
  }
  (void)stream.close();
}

}  // namespace quorvane::node
