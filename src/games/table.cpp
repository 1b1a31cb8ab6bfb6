#include "games/table.h"

#include <algorithm>
#include <set>

#include "games/poker/json_fields.h"

namespace quorvane::games {

using poker::Player;

namespace {

bool validSeat(int seat) { return seat >= 0 && seat < MaxPlayersPerTable; }

}  // namespace

// ---- JSON views -----------------------------------------------------------------------

void WriteSummaryFields(json::Record& r, const TableInfo& t) {
  r["table_id"] = t.TableID;
  r["name"] = t.Name;
  r["small_blind"] = t.SmallBlind;
  r["big_blind"] = t.BigBlind;
  r["min_buy_in"] = t.MinBuyIn;
  r["max_buy_in"] = t.MaxBuyIn;
  r["max_players"] = t.MaxPlayers;
  r["player_count"] = t.PlayerCount;
  r["status"] = t.Status;
}

json::Record ToJson(const TableInfo& t) {
  json::Record r;
  WriteSummaryFields(r, t);
  r["created_at"] = json::format_time(t.CreatedAt);
  return r;
}

json::Record ToJson(const GameStatePayload& s) {
  json::Record r;
  r["table_id"] = s.TableID;
  r["table_name"] = s.TableName;
  r["phase"] = s.Phase;
  if (s.Players.empty()) {
    r["players"] = nullptr;
  } else {
    json::Record list = json::Record::array();
    for (const auto& p : s.Players) list.push_back(poker::ToJson(p));
    r["players"] = std::move(list);
  }
  r["community_cards"] = poker::CardsToJson(s.CommunityCards, true);
  r["pot"] = s.Pot;
  if (!s.SidePots.empty()) {
    json::Record list = json::Record::array();
    for (const auto& p : s.SidePots) list.push_back(poker::ToJson(p));
    r["side_pots"] = std::move(list);
  }
  r["current_bet"] = s.CurrentBet;
  r["current_player"] = s.CurrentPlayer;
  r["dealer_index"] = s.DealerIndex;
  r["small_blind"] = s.SmallBlind;
  r["big_blind"] = s.BigBlind;
  r["min_buy_in"] = s.MinBuyIn;
  r["max_buy_in"] = s.MaxBuyIn;
  r["hand_number"] = s.HandNumber;
  if (s.LastAction) r["last_action"] = poker::ToJson(*s.LastAction);
  if (s.TurnStartTime != 0) r["turn_start_time"] = s.TurnStartTime;
  r["turn_timeout"] = s.TurnTimeout;
  if (!s.Winners.empty()) {
    json::Record list = json::Record::array();
    for (const auto& w : s.Winners) list.push_back(poker::ToJson(w));
    r["winners"] = std::move(list);
  }
  return r;
}

namespace {

template <typename T, typename F>
Status readList(const json::Json& j, const char* key, std::vector<T>& out, F parse) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return ok();
  if (!it->is_array()) return fail("{}: expected a list", key);
  for (const auto& e : *it) {
    auto v = parse(e);
    if (!v) return fail(v.error().wrap(key));
    out.push_back(std::move(*v));
  }
  return ok();
}

}  // namespace

Result<GameStatePayload> GameStatePayloadFromJson(const json::Json& j) {
  GameStatePayload s;
  poker::detail::FieldReader r(j);
  r("table_id", s.TableID)("table_name", s.TableName)("phase", s.Phase)("pot", s.Pot)("current_bet", s.CurrentBet)(
      "current_player", s.CurrentPlayer)("dealer_index", s.DealerIndex)("small_blind", s.SmallBlind)(
      "big_blind", s.BigBlind)("min_buy_in", s.MinBuyIn)("max_buy_in", s.MaxBuyIn)("hand_number", s.HandNumber)(
      "turn_start_time", s.TurnStartTime)("turn_timeout", s.TurnTimeout);
  if (!r.status()) return fail(r.status().error());
  if (auto st = readList(j, "players", s.Players, poker::PlayerStateFromJson); !st) return fail(st.error());
  if (auto it = j.find("community_cards"); it != j.end() && !it->is_null()) {
    auto cards = poker::CardsFromJson(*it);
    if (!cards) return fail(cards.error().wrap("community_cards"));
    s.CommunityCards = std::move(*cards);
  }
  if (auto st = readList(j, "side_pots", s.SidePots, poker::SidePotFromJson); !st) return fail(st.error());
  if (auto st = readList(j, "winners", s.Winners, poker::WinnerInfoFromJson); !st) return fail(st.error());
  if (auto it = j.find("last_action"); it != j.end() && !it->is_null()) {
    auto a = poker::LastActionStateFromJson(*it);
    if (!a) return fail(a.error().wrap("last_action"));
    s.LastAction = std::move(*a);
  }
  return s;
}

// ---- Unlocked state -------------------------------------------------------------------

Status TableState::AddPlayer(std::string_view peerID, std::string_view domain, int seat, std::int64_t buyIn) {
  if (!validSeat(seat)) return fail("invalid seat index: {}", seat);
  auto& seats = *players_;
  if (seats[seat]) return fail("seat {} is already occupied", seat);
  if (buyIn < config_.MinBuyIn || buyIn > config_.MaxBuyIn)
    return fail("buy-in must be between {} and {}", config_.MinBuyIn, config_.MaxBuyIn);
  for (const auto& p : seats)
    if (p && p->PeerID == peerID) return fail("player already at table");
  Player p;
  p.PeerID = std::string(peerID);
  p.Domain = std::string(domain);
  p.SeatIndex = seat;
  p.Chips = buyIn;
  seats[seat] = std::move(p);
  return ok();
}

Status TableState::RemovePlayer(std::string_view peerID) {
  for (auto& p : *players_) {
    if (p && p->PeerID == peerID) {
      p.reset();
      return ok();
    }
  }
  return fail("player not found at table");
}

std::vector<std::string> TableState::RemoveBustedPlayers() {
  std::vector<std::string> removed;
  for (auto& p : *players_) {
    if (p && p->Chips <= 0) {
      removed.push_back(p->PeerID);
      p.reset();
    }
  }
  return removed;
}

Player* TableState::GetPlayer(std::string_view peerID) {
  for (auto& p : *players_)
    if (p && p->PeerID == peerID) return &*p;
  return nullptr;
}

int TableState::GetPlayerCount() const {
  int n = 0;
  for (const auto& p : *players_) n += p.has_value();
  return n;
}

std::vector<const Player*> TableState::GetActivePlayers() const {
  std::vector<const Player*> out;
  for (const auto& p : *players_)
    if (p && p->Status != poker::StatusSittingOut && p->Chips > 0) out.push_back(&*p);
  return out;
}

int TableState::GetFirstAvailableSeat() const {
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (!(*players_)[i]) return i;
  return -1;
}

int TableState::SeatForJoin(int seat, std::string_view peerID) const {
  if (!validSeat(seat) || !(*players_)[seat] || (*players_)[seat]->PeerID == peerID) return seat;
  int free = GetFirstAvailableSeat();
  return free >= 0 ? free : seat;
}

std::unique_ptr<poker::Game> TableState::newGame() const {
  return poker::NewGame(id_, players_, config_.SmallBlind, config_.BigBlind, clock_);
}

Result<poker::Game*> TableState::StartGame() {
  if (GetActivePlayers().size() < 2) return fail("need at least 2 players to start a game");
  if (!game_) game_ = newGame();
  return game_.get();
}

bool TableState::IsGameInProgress() const { return game_ && game_->GetPhase() != poker::PhaseWaiting; }

void TableState::ResetSeats() {
  for (auto& p : *players_) {
    if (!p) continue;
    p->HoleCards.clear();
    p->CurrentBet = 0;
    p->TotalBet = 0;
    p->Status = std::string(poker::StatusActive);
  }
}

TableInfo TableState::ToInfo() const {
  TableInfo t;
  t.TableID = id_;
  t.Name = config_.Name;
  t.SmallBlind = config_.SmallBlind;
  t.BigBlind = config_.BigBlind;
  t.MinBuyIn = config_.MinBuyIn;
  t.MaxBuyIn = config_.MaxBuyIn;
  t.MaxPlayers = config_.MaxPlayers;
  t.PlayerCount = GetPlayerCount();
  t.Status = (!game_ || game_->GetPhase() == poker::PhaseWaiting) ? "waiting" : "playing";
  t.CreatedAt = createdAt_;
  return t;
}

GameStatePayload TableState::ToGameState(std::string_view viewer) const {
  GameStatePayload s;
  s.TableID = id_;
  s.TableName = config_.Name;
  s.Phase = game_ ? game_->GetPhase() : std::string(poker::PhaseWaiting);
  int dealer = -1, sb = -1, bb = -1, turn = -1;
  if (game_) {
    dealer = game_->GetDealerIndex();
    sb = game_->GetSmallBlindIndex();
    bb = game_->GetBigBlindIndex();
    turn = game_->GetActivePlayerIndex();
  }
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    const auto& p = (*players_)[i];
    if (!p) continue;
    bool g = game_ != nullptr;
    s.Players.push_back(p->ToState(p->PeerID == viewer, g && i == dealer, g && i == sb, g && i == bb, g && i == turn));
  }
  s.SmallBlind = config_.SmallBlind;
  s.BigBlind = config_.BigBlind;
  s.MinBuyIn = config_.MinBuyIn;
  s.MaxBuyIn = config_.MaxBuyIn;
  if (game_) {
    s.CommunityCards = game_->GetCommunityCards();
    s.Pot = game_->GetPot();
    s.SidePots = game_->GetSidePots();
    s.CurrentBet = game_->GetCurrentBet();
    s.CurrentPlayer = game_->GetHandNumber() > 0 ? game_->GetActivePlayerIndex() : 0;
    s.DealerIndex = game_->GetDealerIndex();
    s.HandNumber = game_->GetHandNumber();
    s.LastAction = game_->GetLastAction();
    s.TurnStartTime = game_->GetTurnStartTime();
    if (game_->GetPhase() == poker::PhaseShowdown) s.Winners = game_->GetWinners();
  }
  return s;
}

void TableState::SyncFromRemoteState(const GameStatePayload& s, const std::vector<std::string>& keep) {
  if (!s.Phase.empty() && s.Phase != poker::PhaseWaiting && !game_) game_ = newGame();
  std::set<int> inSnapshot;
  for (const auto& p : s.Players)
    if (validSeat(p.SeatIndex)) inSnapshot.insert(p.SeatIndex);
  auto& seats = *players_;
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    if (!seats[i] || inSnapshot.contains(i)) continue;
    if (!keep.empty() && seats[i]->PeerID == keep.front()) continue;
    seats[i].reset();
  }
  for (const auto& p : s.Players) {
    if (!validSeat(p.SeatIndex)) continue;
    auto& seat = seats[p.SeatIndex];
    if (!seat) {
      seat.emplace();
      seat->SeatIndex = p.SeatIndex;
      seat->HoleCards = p.HoleCards;
    } else if (!p.HoleCards.empty()) {
      seat->HoleCards = p.HoleCards;
    }
    seat->PeerID = p.PeerID;
    seat->Domain = p.Domain;
    seat->Chips = p.Chips;
    seat->CurrentBet = p.CurrentBet;
    seat->TotalBet = p.TotalBet;
    seat->Status = p.Status;
  }
  if (game_) {
    poker::RemoteGameState g;
    g.Phase = s.Phase;
    g.CommunityCards = s.CommunityCards;
    g.Pot = s.Pot;
    g.CurrentBet = s.CurrentBet;
    g.ActivePlayerIndex = s.CurrentPlayer;
    g.DealerIndex = s.DealerIndex;
    g.HandNumber = s.HandNumber;
    g.TurnStartTime = s.TurnStartTime;
    g.Winners = s.Winners;
    g.SidePots = s.SidePots;
    game_->ApplyRemoteState(g);
  }
}

// ---- Locked table ---------------------------------------------------------------------

Table::Table(std::string id, TableConfig config, std::string creatorID, poker::Clock clock) {
  if (config.MaxPlayers < 1 || config.MaxPlayers > MaxPlayersPerTable) config.MaxPlayers = MaxPlayersPerTable;
  s_.id_ = std::move(id);
  s_.config_ = std::move(config);
  s_.createdAt_ = std::chrono::system_clock::now();
  s_.adminCreated_ = creatorID.size() > 5 && creatorID.starts_with("admin:");
  s_.creatorID_ = std::move(creatorID);
  s_.clock_ = std::move(clock);
}

std::shared_ptr<Table> NewTable(std::string id, TableConfig config, std::string creatorID, poker::Clock clock) {
  return std::make_shared<Table>(std::move(id), std::move(config), std::move(creatorID), std::move(clock));
}

TableConfig Table::Config() const {
  std::shared_lock l(mu_);
  return s_.config_;
}
std::string Table::CreatorID() const {
  std::shared_lock l(mu_);
  return s_.creatorID_;
}
json::SysTime Table::CreatedAt() const {
  std::shared_lock l(mu_);
  return s_.createdAt_;
}
void Table::SetAuthority(std::string_view peerID) {
  std::unique_lock l(mu_);
  s_.authorityID_ = std::string(peerID);
}
std::string Table::GetAuthority() const {
  std::shared_lock l(mu_);
  return s_.authorityID_;
}
bool Table::IsAuthority(std::string_view peerID) const {
  std::shared_lock l(mu_);
  return s_.authorityID_.empty() ? peerID == s_.creatorID_ : peerID == s_.authorityID_;
}
void Table::SetAdminCreated(bool v) {
  std::unique_lock l(mu_);
  s_.adminCreated_ = v;
}
bool Table::IsAdminCreated() const {
  std::shared_lock l(mu_);
  return s_.adminCreated_;
}
Status Table::AddPlayer(std::string_view peerID, std::string_view domain, int seat, std::int64_t buyIn) {
  std::unique_lock l(mu_);
  return s_.AddPlayer(peerID, domain, seat, buyIn);
}
Status Table::RemovePlayer(std::string_view peerID) {
  std::unique_lock l(mu_);
  return s_.RemovePlayer(peerID);
}
std::vector<std::string> Table::RemoveBustedPlayers() {
  std::unique_lock l(mu_);
  return s_.RemoveBustedPlayers();
}
std::optional<Player> Table::GetPlayer(std::string_view peerID) const {
  std::shared_lock l(mu_);
  for (const auto& p : *s_.players_)
    if (p && p->PeerID == peerID) return *p;
  return std::nullopt;
}
int Table::GetPlayerCount() const {
  std::shared_lock l(mu_);
  return s_.GetPlayerCount();
}
std::vector<Player> Table::GetActivePlayers() const {
  std::shared_lock l(mu_);
  std::vector<Player> out;
  for (const Player* p : s_.GetActivePlayers()) out.push_back(*p);
  return out;
}
std::vector<int> Table::GetAvailableSeats() const {
  std::shared_lock l(mu_);
  std::vector<int> out;
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (!(*s_.players_)[i]) out.push_back(i);
  return out;
}
int Table::GetFirstAvailableSeat() const {
  std::shared_lock l(mu_);
  return s_.GetFirstAvailableSeat();
}
int Table::SeatForJoin(int seat, std::string_view peerID) const {
  std::shared_lock l(mu_);
  return s_.SeatForJoin(seat, peerID);
}
Status Table::StartGame() {
  std::unique_lock l(mu_);
  auto g = s_.StartGame();
  if (!g) return fail(g.error());
  return ok();
}
bool Table::HasGame() const {
  std::shared_lock l(mu_);
  return s_.game_ != nullptr;
}
void Table::SetGame(std::unique_ptr<poker::Game> g) {
  std::unique_lock l(mu_);
  s_.game_ = std::move(g);
}
bool Table::IsGameInProgress() const {
  std::shared_lock l(mu_);
  return s_.IsGameInProgress();
}
std::string Table::GamePhase() const {
  std::shared_lock l(mu_);
  return s_.game_ ? s_.game_->GetPhase() : std::string();
}
TableInfo Table::ToInfo() const {
  std::shared_lock l(mu_);
  return s_.ToInfo();
}
GameStatePayload Table::ToGameState(std::string_view viewer) const {
  std::shared_lock l(mu_);
  return s_.ToGameState(viewer);
}
void Table::SyncFromRemoteState(const GameStatePayload& s, const std::vector<std::string>& keep) {
  std::unique_lock l(mu_);
  s_.SyncFromRemoteState(s, keep);
}

}  // namespace quorvane::games
