#include "games/manager.h"

#include <chrono>

#include "util/log.h"

namespace quorvane::games {

// ---- Subscription ---------------------------------------------------------------------

bool Subscription::offer(const TableInfo& info) {
  {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= kCapacity) return false;
    q_.push_back(info);
  }
  cv_.notify_one();
  return true;
}

std::optional<TableInfo> Subscription::pop(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  TableInfo t = std::move(q_.front());
  q_.pop_front();
  return t;
}

void Subscription::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Subscription::closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

std::size_t Subscription::size() const {
  std::lock_guard l(mu_);
  return q_.size();
}

// ---- Settings -------------------------------------------------------------------------

Result<TableConfig> ApplyTableDefaults(TableConfig c, std::size_t tablesBefore) {
  if (c.SmallBlind <= 0) c.SmallBlind = 10;
  if (c.BigBlind <= 0 && __builtin_mul_overflow(c.SmallBlind, 2, &c.BigBlind))
    return fail("invalid table settings: big blind out of range");
  if (c.MinBuyIn <= 0 && __builtin_mul_overflow(c.BigBlind, 20, &c.MinBuyIn))
    return fail("invalid table settings: minimum buy-in out of range");
  if (c.MaxBuyIn <= 0 && __builtin_mul_overflow(c.BigBlind, 100, &c.MaxBuyIn))
    return fail("invalid table settings: maximum buy-in out of range");
  if (c.MaxPlayers < 1 || c.MaxPlayers > MaxPlayersPerTable) c.MaxPlayers = MaxPlayersPerTable;
  if (c.Name.empty()) c.Name = fmt::format("Table {}", tablesBefore + 1);
  return c;
}

Result<std::int64_t> MiddleBuyIn(std::int64_t minBuyIn, std::int64_t maxBuyIn) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(minBuyIn, maxBuyIn, &sum)) return fail("invalid table settings: buy-in out of range");
  return sum / 2;
}

TableConfig Manager::GetPokerTableConfig(std::string name, std::int64_t sb, std::int64_t bb, std::int64_t minBuyIn,
                                         std::int64_t maxBuyIn, std::int64_t maxPlayers) {
  return TableConfig{std::move(name), sb, bb, minBuyIn, maxBuyIn, maxPlayers};
}

json::Record Manager::GetGamesList() {
  json::Record g;
  g["id"] = "poker";
  g["name"] = "Texas Hold'em";
  g["description"] = "Classic poker game with up to 8 players";
  g["minPlayers"] = 2;
  g["maxPlayers"] = 8;
  g["available"] = true;
  json::Record list = json::Record::array();
  list.push_back(std::move(g));
  return list;
}

// ---- Table set ------------------------------------------------------------------------

void Manager::SetSpawner(Spawner s) {
  std::unique_lock l(mu_);
  spawner_ = std::move(s);
}

void Manager::SetSaveCallback(std::function<void()> cb) {
  std::unique_lock l(mu_);
  saveCallback_ = std::move(cb);
}

void Manager::triggerSave() {
  std::function<void()> cb;
  Spawner spawn;
  {
    std::shared_lock l(mu_);
    cb = saveCallback_;
    spawn = spawner_;
  }
  if (!cb) return;
  if (spawn) {
    spawn(std::move(cb));
  } else {
    cb();
  }
}

Result<std::shared_ptr<Table>> Manager::createLocked(std::string id, TableConfig settings,
                                                     std::string_view creatorID,
                                                     const std::function<void(Table&)>& prepare) {
  auto c = ApplyTableDefaults(std::move(settings), pokerTables_.size());
  if (!c) return fail(c.error());
  auto t = NewTable(id, std::move(*c), std::string(creatorID), clock_);
  if (prepare) prepare(*t);
  pokerTables_.emplace(std::move(id), t);
  return t;
}

Result<std::shared_ptr<Table>> Manager::CreatePokerTable(TableConfig settings, std::string_view creatorID) {
  Result<std::shared_ptr<Table>> t;
  {
    std::unique_lock l(mu_);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string id = fmt::format("poker-{}", ns);
    while (pokerTables_.contains(id)) id = fmt::format("poker-{}", ++ns);
    t = createLocked(std::move(id), std::move(settings), creatorID);
  }
  if (t) triggerSave();
  return t;
}

Result<std::shared_ptr<Table>> Manager::CreatePokerTableWithID(std::string_view tableID, TableConfig settings,
                                                               std::string_view creatorID,
                                                               const std::function<void(Table&)>& prepare) {
  Result<std::shared_ptr<Table>> t;
  {
    std::unique_lock l(mu_);
    if (pokerTables_.contains(tableID)) return fail("table already exists");
    t = createLocked(std::string(tableID), std::move(settings), creatorID, prepare);
  }
  if (t) triggerSave();
  return t;
}

std::shared_ptr<Table> Manager::GetPokerTable(std::string_view tableID) const {
  std::shared_lock l(mu_);
  auto it = pokerTables_.find(tableID);
  return it == pokerTables_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Table>> Manager::GetPokerTables() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<Table>> out;
  for (const auto& [_, t] : pokerTables_) out.push_back(t);
  return out;
}

std::size_t Manager::GetTableCount() const {
  std::shared_lock l(mu_);
  return pokerTables_.size();
}

Status Manager::DeletePokerTable(std::string_view tableID) {
  {
    std::unique_lock l(mu_);
    auto it = pokerTables_.find(tableID);
    if (it == pokerTables_.end()) return fail("table not found");
    if (it->second->IsGameInProgress()) return fail("cannot delete table while game is in progress");
    pokerTables_.erase(it);
  }
  triggerSave();
  return ok();
}

void Manager::ForceDeletePokerTable(std::string_view tableID) {
  {
    std::unique_lock l(mu_);
    if (auto it = pokerTables_.find(tableID); it != pokerTables_.end()) pokerTables_.erase(it);
  }
  triggerSave();
}

void Manager::CleanupInactiveTables() {
  auto cutoff = std::chrono::system_clock::now() - std::chrono::minutes(30);
  std::unique_lock l(mu_);
  std::erase_if(pokerTables_, [&](const auto& kv) {
    return kv.second->GetPlayerCount() == 0 && kv.second->CreatedAt() < cutoff;
  });
}

// ---- Play -----------------------------------------------------------------------------

Status Manager::JoinPokerTable(std::string_view tableID, std::string_view peerID, std::string_view domain, int seat,
                               std::int64_t buyIn) {
  auto t = GetPokerTable(tableID);
  if (!t) return fail("table not found");
  if (auto st = t->AddPlayer(peerID, domain, seat, buyIn); !st) return st;
  broadcastTableState(tableID);
  return ok();
}

bool Manager::TryAutoStartGame(std::string_view tableID) {
  auto t = GetPokerTable(tableID);
  if (!t) return false;
  bool started = t->WithWriteLock([](TableState& s) {
    if (s.IsGameInProgress() || s.GetPlayerCount() < 2) return false;
    auto g = s.StartGame();
    if (!g) return false;
    return (*g)->StartNewHand().has_value();
  });
  if (started) broadcastTableState(tableID);
  return started;
}

Status Manager::StartPokerGame(std::string_view tableID) {
  auto t = GetPokerTable(tableID);
  if (!t) return fail("table not found");
  Status st = t->WithWriteLock([](TableState& s) -> Status {
    auto g = s.StartGame();
    if (!g) return fail(g.error());
    return (*g)->StartNewHand();
  });
  if (!st) return st;
  broadcastTableState(tableID);
  return ok();
}

Status Manager::ProcessPokerAction(std::string_view tableID, std::string_view peerID,
                                   const PlayerActionPayload& action) {
  auto t = GetPokerTable(tableID);
  if (!t) return fail("table not found");
  Status st = t->WithWriteLock([&](TableState& s) -> Status {
    poker::Game* g = s.GetGame();
    if (!g) return fail("no active game");
    return g->ProcessAction(peerID, poker::PlayerAction{action.Action, action.Amount});
  });
  if (!st) return st;
  broadcastTableState(tableID);
  return ok();
}

Status Manager::ProcessPokerActionSimple(std::string_view tableID, std::string_view peerID, std::string_view action,
                                         std::int64_t amount) {
  return ProcessPokerAction(tableID, peerID, PlayerActionPayload{std::string(action), amount});
}

bool Manager::CheckAndStartNextHand(std::string_view tableID) {
  auto t = GetPokerTable(tableID);
  if (!t) return false;
  enum class Outcome { Nothing, Dealt, Ended };
  Outcome out = t->WithWriteLock([&](TableState& s) {
    poker::Game* g = s.GetGame();
    if (!g || !g->IsHandComplete()) return Outcome::Nothing;
    for (const auto& id : s.RemoveBustedPlayers())
      log::line("[GAMES] Removed busted player {} from table {}", log::short_id(id), log::sanitize(tableID));
    int withChips = 0;
    for (const poker::Player* p : s.GetActivePlayers()) withChips += p->Chips > 0;
    if (withChips > 1) return g->StartNewHand() ? Outcome::Dealt : Outcome::Nothing;
    s.SetGame(nullptr);
    s.ResetSeats();
    return Outcome::Ended;
  });
  if (out != Outcome::Nothing) broadcastTableState(tableID);
  return out == Outcome::Dealt;
}

Status Manager::LeavePokerTable(std::string_view tableID, std::string_view peerID) {
  auto t = GetPokerTable(tableID);
  if (!t) return fail("table not found");
  Status st = t->WithWriteLock([&](TableState& s) -> Status {
    log::line("[GAMES] LeavePokerTable: table {}, player {}, current players: {}, admin_created: {}",
              log::sanitize(tableID), log::short_id(peerID), s.GetPlayerCount(), s.AdminCreated());
    bool inProgress = s.IsGameInProgress();
    if (poker::Game* g = s.GetGame(); inProgress && g && s.GetPlayer(peerID)) (void)g->PlayerLeaves(peerID);
    if (auto r = s.RemovePlayer(peerID); !r) {
      log::line("[GAMES] LeavePokerTable: error removing player: {}", r.error());
      return r;
    }
    log::line("[GAMES] LeavePokerTable: after remove, players: {}", s.GetPlayerCount());
    poker::Game* g = s.GetGame();
    if (!g) return ok();
    if (inProgress) {
      // The hand is settled by the engine (the last player in it wins every pot); the game
      // ends only once no hand is running and too few players with chips remain.
      std::size_t active = s.GetActivePlayers().size();
      if (g->IsHandComplete() && active < 2) {
        s.ResetSeats();
        s.SetGame(nullptr);
        if (active == 1) {
          log::line("[GAMES] LeavePokerTable: game reset - only one player remaining");
        } else {
          log::line("[GAMES] LeavePokerTable: game reset - not enough active players");
        }
      }
    } else if (s.GetPlayerCount() < 2) {
      s.SetGame(nullptr);
      log::line("[GAMES] LeavePokerTable: resetting game - not enough players remaining");
    }
    return ok();
  });
  if (!st) return st;
  broadcastTableState(tableID);
  return ok();
}

Result<GameStatePayload> Manager::GetTableState(std::string_view tableID, std::string_view viewer) const {
  auto t = GetPokerTable(tableID);
  if (!t) return fail("table not found");
  return t->ToGameState(viewer);
}

void Manager::SyncPokerTableState(std::string_view tableID, const GameStatePayload& s,
                                  const std::vector<std::string>& keep) {
  auto t = GetPokerTable(tableID);
  if (!t) return;
  t->SyncFromRemoteState(s, keep);
  broadcastTableState(tableID);
}

std::vector<std::string> Manager::CheckTurnTimeouts() {
  std::vector<std::string> folded;
  for (const auto& t : GetPokerTables()) {
    bool did = t->WithWriteLock([](TableState& s) {
      poker::Game* g = s.GetGame();
      if (!g || g->IsHandComplete()) return false;
      std::string who = g->CheckTurnTimeout(poker::DefaultTurnTimeout);
      return !who.empty() && g->AutoFold(who).has_value();
    });
    if (did) {
      folded.push_back(t->ID());
      broadcastTableState(t->ID());
    }
  }
  return folded;
}

// ---- Subscribers ----------------------------------------------------------------------

SubscriptionPtr Manager::Subscribe(std::string_view tableID) {
  auto sub = std::make_shared<Subscription>();
  std::unique_lock l(subscribersMu_);
  subscribers_[std::string(tableID)].push_back(sub);
  return sub;
}

void Manager::Unsubscribe(std::string_view tableID, const SubscriptionPtr& sub) {
  {
    std::unique_lock l(subscribersMu_);
    auto it = subscribers_.find(tableID);
    if (it == subscribers_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), sub);
    if (pos == list.end()) return;
    list.erase(pos);
  }
  sub->close();
}

void Manager::broadcastTableState(std::string_view tableID) {
  auto t = GetPokerTable(tableID);
  if (!t) return;
  std::vector<SubscriptionPtr> subs;
  {
    std::shared_lock l(subscribersMu_);
    auto it = subscribers_.find(tableID);
    if (it == subscribers_.end()) return;
    subs = it->second;
  }
  // A queue closed meanwhile refuses the offer itself.
  for (const auto& s : subs) s->offer(t->ToInfo());
}

}  // namespace quorvane::games
