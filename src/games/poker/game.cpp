#include "games/poker/game.h"

#include <chrono>

#include "games/poker/json_fields.h"

namespace quorvane::poker {

std::int64_t SystemClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Game::Game(std::string table_id, SeatList players, std::int64_t small_blind, std::int64_t big_blind, Clock clock,
           std::shared_ptr<RandomSource> random)
    : tableID_(std::move(table_id)),
      players_(players ? std::move(players) : MakeSeatList()),
      deck_(std::move(random)),
      smallBlind_(small_blind),
      bigBlind_(big_blind),
      clock_(clock ? std::move(clock) : Clock(SystemClockMillis)) {}

std::unique_ptr<Game> NewGame(std::string table_id, SeatList players, std::int64_t small_blind,
                              std::int64_t big_blind, Clock clock, std::shared_ptr<RandomSource> random) {
  return std::make_unique<Game>(std::move(table_id), std::move(players), small_blind, big_blind, std::move(clock),
                                std::move(random));
}

// ---- Seats ------------------------------------------------------------------------------

bool Game::bettingPhase() const noexcept {
  return phase_ == PhasePreFlop || phase_ == PhaseFlop || phase_ == PhaseTurn || phase_ == PhaseRiver;
}

bool Game::eligible(int seat) const noexcept {
  const auto& p = (*players_)[seat];
  return p && p->Status != StatusSittingOut && p->Chips > 0;
}

int Game::getActivePlayerCount() const noexcept {
  int n = 0;
  for (int i = 0; i < MaxPlayersPerTable; ++i) n += eligible(i);
  return n;
}

namespace {
/// The seat `step` places after `from`, wrapping; `from` may be -1 (counting from seat 0).
int seatAfter(int from, int step) { return ((from + step) % MaxPlayersPerTable + MaxPlayersPerTable) % MaxPlayersPerTable; }
}  // namespace

int Game::nextEligible(int from) const noexcept {
  for (int step = 1; step <= MaxPlayersPerTable; ++step)
    if (int seat = seatAfter(from, step); eligible(seat)) return seat;
  return -1;
}

int Game::getNextActivePlayer(int from) const noexcept {
  for (int step = 1; step <= MaxPlayersPerTable; ++step) {
    int seat = seatAfter(from, step);
    if (const Player* p = roster_.At(*players_, seat); p && p->CanAct()) return seat;
  }
  return -1;
}

int Game::seatOf(std::string_view player_id) const noexcept {
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if ((*players_)[i] && (*players_)[i]->PeerID == player_id) return i;
  return -1;
}

int Game::countInHand() const noexcept {
  int n = 0;
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (const Player* p = roster_.At(*players_, i)) n += p->IsInHand();
  return n;
}

int Game::countCanAct() const noexcept {
  int n = 0;
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (const Player* p = roster_.At(*players_, i)) n += p->CanAct();
  return n;
}

// ---- A hand -----------------------------------------------------------------------------

Status Game::StartNewHand() {
  if (phase_ != PhaseWaiting && phase_ != PhaseShowdown) return fail("hand already in progress");
  if (getActivePlayerCount() < 2) {
    phase_ = PhaseWaiting;
    return fail("not enough players to start a hand");
  }
  // Shuffle before anything changes: a deck the random source could not order deals
  // nothing, and the game stays as it was.
  if (auto s = deck_.Shuffle(); !s) return s;

  communityCards_.clear();
  pot_ = 0;
  sidePots_.clear();
  currentBet_ = 0;
  lastAction_.reset();
  winners_.clear();
  ++handNumber_;

  roster_.Clear();
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    if (!(*players_)[i]) continue;
    (*players_)[i]->ResetForNewHand();
    if (eligible(i)) roster_.Deal(i, *(*players_)[i]);
  }

  rotateDealer();
  postBlinds();
  dealHoleCards();
  roster_.NoteCards(*players_);
  roster_.Record(*players_);

  phase_ = PhasePreFlop;
  startBettingRound(getNextActivePlayer(bigBlindIndex_));
  return ok();
}

void Game::rotateDealer() { dealerIndex_ = nextEligible(dealerIndex_); }

void Game::postBlinds() {
  smallBlindIndex_ = getActivePlayerCount() == 2 ? dealerIndex_ : nextEligible(dealerIndex_);
  bigBlindIndex_ = nextEligible(smallBlindIndex_);
  blindsPosted_ = true;
  (*players_)[smallBlindIndex_]->PostBlind(smallBlind_);
  (*players_)[bigBlindIndex_]->PostBlind(bigBlind_);
  currentBet_ = bigBlind_;
}

void Game::dealHoleCards() {
  for (int pass = 0; pass < 2; ++pass)
    for (int step = 0; step < MaxPlayersPerTable; ++step)
      if (Player* p = roster_.At(*players_, seatAfter(smallBlindIndex_, step))) p->HoleCards.push_back(drawCard());
}

Card Game::drawCard() {
  // Every hand starts from a freshly shuffled 52-card deck and uses at most 24 cards, so
  // this draw never needs the reshuffle that could fail.
  auto c = deck_.Draw();
  return c ? *c : Card{};
}

void Game::startBettingRound(int first_seat) {
  if (phase_ != PhasePreFlop) {
    for (auto& p : *players_)
      if (p) p->ResetForNewRound();
    currentBet_ = 0;
  }
  activePlayerIndex_ = first_seat;
  turnStartTime_ = now();
  bettingRound_.emplace(players_, currentBet_, bigBlind_, first_seat, roster_);
  // With nobody able to act (every player all-in on the blinds) no action could ever end
  // this round: it is over at once and the board runs out.
  bettingRound_->Recheck();
  if (bettingRound_->IsComplete()) advancePhase();
}

Status Game::ProcessAction(std::string_view player_id, const PlayerAction& action) {
  int seat = seatOf(player_id);
  if (seat < 0) return fail("player not found");
  if (seat != activePlayerIndex_) return fail("not your turn");
  if (!bettingRound_ || !bettingPhase()) return fail("no active betting round");
  if (auto s = bettingRound_->ProcessAction(action.Action, action.Amount); !s) return s;

  currentBet_ = bettingRound_->GetCurrentBet();
  lastAction_ = LastActionState{std::string(player_id), action.Action, action.Amount};
  roster_.Record(*players_);
  if (bettingRound_->IsComplete()) {
    advancePhase();
  } else {
    activePlayerIndex_ = bettingRound_->GetActiveIndex();
    turnStartTime_ = now();
  }
  return ok();
}

Status Game::AutoFold(std::string_view player_id) { return ProcessAction(player_id, PlayerAction{"fold", 0}); }

Status Game::PlayerLeaves(std::string_view player_id) {
  int seat = seatOf(player_id);
  if (seat < 0) return fail("player not found");
  Player* p = roster_.At(*players_, seat);
  if (!bettingPhase() || !p || !p->IsInHand()) return ok();
  if (seat == activePlayerIndex_ && bettingRound_ && p->CanAct()) return AutoFold(player_id);

  p->Fold();
  roster_.Record(*players_);
  if (countInHand() <= 1) {
    advancePhase();  // the one player left wins everything
  } else if (bettingRound_) {
    bettingRound_->Recheck();
    if (bettingRound_->IsComplete()) advancePhase();
  }
  return ok();
}

void Game::storePots() {
  std::vector<PotContribution> contributions;
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    if (const Player* p = roster_.At(*players_, i))
      contributions.push_back({p->PeerID, p->TotalBet, p->IsInHand()});
    else if (roster_.Departed(*players_, i))
      // Gone, but the chips stay in the pot; nobody left can claim them by this seat.
      contributions.push_back({roster_.DealtPeer(i), roster_.RecordedTotal(i), false});
  }
  PotTotals t = CalculatePots(contributions);
  pot_ = t.Main;
  sidePots_ = std::move(t.Side);
}

void Game::advancePhase() {
  storePots();
  if (countInHand() == 1) {
    awardToLastPlayer();
    return;
  }
  if (phase_ == PhasePreFlop) {
    phase_ = PhaseFlop;
    dealCommunityCards(3);
  } else if (phase_ == PhaseFlop) {
    phase_ = PhaseTurn;
    dealCommunityCards(1);
  } else if (phase_ == PhaseTurn) {
    phase_ = PhaseRiver;
    dealCommunityCards(1);
  } else if (phase_ == PhaseRiver) {
    phase_ = PhaseShowdown;
    resolveShowdown();
    return;
  } else {
    return;
  }
  if (countCanAct() < 2) {
    advancePhase();
    return;
  }
  startBettingRound(getNextActivePlayer(dealerIndex_));
}

void Game::dealCommunityCards(int n) {
  drawCard();  // burn
  for (int i = 0; i < n; ++i) communityCards_.push_back(drawCard());
}

void Game::awardToLastPlayer() {
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    Player* p = roster_.At(*players_, i);
    if (!p || !p->IsInHand()) continue;
    std::int64_t total = pot_;
    for (const auto& sp : sidePots_) total += sp.Amount;
    p->Chips += total;
    winners_ = {WinnerInfo{p->PeerID, p->Domain, total, std::string(OthersFolded), {}, "main"}};
    break;
  }
  pot_ = 0;
  sidePots_.clear();
  phase_ = PhaseShowdown;
}

void Game::resolveShowdown() {
  // Only the players dealt into this hand can win it.
  Seats in_hand;
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (const Player* p = roster_.At(*players_, i)) in_hand[i] = *p;
  winners_ = DetermineWinners(in_hand, communityCards_, pot_, sidePots_);
  for (const auto& w : winners_) {
    int seat = seatOf(w.PlayerID);
    if (seat >= 0) (*players_)[seat]->Chips += w.Amount;
  }
  pot_ = 0;
  sidePots_.clear();
}

// ---- Reading ----------------------------------------------------------------------------

std::string Game::CheckTurnTimeout(int seconds) const {
  if (turnStartTime_ == 0) return {};
  const Player* p = roster_.At(*players_, activePlayerIndex_);
  if (!p || !p->CanAct()) return {};
  if (now() - turnStartTime_ > static_cast<std::int64_t>(seconds) * 1000) return p->PeerID;
  return {};
}

int Game::GetSmallBlindIndex() const {
  if (blindsPosted_) return smallBlindIndex_;
  if (getActivePlayerCount() < 2) return -1;
  return getActivePlayerCount() == 2 ? dealerIndex_ : nextEligible(dealerIndex_);
}

int Game::GetBigBlindIndex() const {
  if (blindsPosted_) return bigBlindIndex_;
  if (getActivePlayerCount() < 2) return -1;
  return nextEligible(GetSmallBlindIndex());
}

bool Game::IsHandComplete() const { return phase_ == PhaseShowdown || phase_ == PhaseWaiting; }

bool Game::CanStartNewHand() const {
  if (!IsHandComplete()) return false;
  int with_chips = 0;
  for (const auto& p : *players_) with_chips += p && p->Chips > 0;
  return with_chips > 1;
}

std::vector<std::string> Game::GetValidActions(std::string_view player_id) const {
  // A finished round stays stored through the showdown; it offers nothing, as no action
  // would be taken.
  if (!bettingRound_ || !bettingPhase()) return {};
  int seat = seatOf(player_id);
  if (seat < 0 || seat != bettingRound_->GetActiveIndex()) return {};
  return bettingRound_->GetValidActions();
}

std::int64_t Game::GetCallAmount(std::string_view player_id) const {
  int seat = seatOf(player_id);
  if (seat < 0) return 0;
  if (bettingPhase() && !roster_.TakesPart(*players_, seat)) return 0;  // waits for the next hand
  const Player& p = *(*players_)[seat];
  std::int64_t owed = currentBet_ - p.CurrentBet;
  if (owed <= 0) return 0;
  return owed < p.Chips ? owed : p.Chips;
}

std::int64_t Game::GetMinRaise() const {
  if (bettingRound_) return bettingRound_->GetMinRaise();
  return bigBlind_ + currentBet_;
}

ShowdownPayload Game::GetShowdownInfo() const {
  ShowdownPayload out;
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    const Player* p = roster_.At(*players_, i);
    if (!p || !p->IsInHand() || p->HoleCards.empty()) continue;
    EvaluatedHand h = EvaluateHand(p->HoleCards, communityCards_);
    out.Players.push_back(ShowdownPlayer{p->PeerID, p->Domain, p->HoleCards, poker::String(h.Rank), h.Score});
  }
  return out;
}

std::string Game::String() const {
  return fmt::format("Game{{phase={}, pot={}, currentBet={}, dealer={}, active={}}}", phase_, pot_, currentBet_,
                     dealerIndex_, activePlayerIndex_);
}

void Game::ApplyRemoteState(const RemoteGameState& s) {
  phase_ = s.Phase;
  communityCards_ = s.CommunityCards;
  pot_ = s.Pot;
  sidePots_ = s.SidePots;
  currentBet_ = s.CurrentBet;
  activePlayerIndex_ = s.ActivePlayerIndex;
  dealerIndex_ = s.DealerIndex;
  handNumber_ = s.HandNumber;
  turnStartTime_ = s.TurnStartTime;
  if (!s.Winners.empty()) winners_ = s.Winners;
  roster_.Clear();
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if ((*players_)[i]) roster_.Deal(i, *(*players_)[i]);
}

// ---- JSON -------------------------------------------------------------------------------

json::Record ToJson(const LastActionState& a) {
  json::Record r;
  r["player_id"] = a.PlayerID;
  r["action"] = a.Action;
  if (a.Amount != 0) r["amount"] = a.Amount;
  return r;
}

Result<LastActionState> LastActionStateFromJson(const json::Json& j) {
  LastActionState a;
  detail::FieldReader r(j);
  r("player_id", a.PlayerID)("action", a.Action)("amount", a.Amount);
  if (!r.status()) return fail(r.status().error());
  return a;
}

json::Record ToJson(const ShowdownPlayer& p) {
  json::Record r;
  r["player_id"] = p.PlayerID;
  r["domain"] = p.Domain;
  r["hole_cards"] = CardsToJson(p.HoleCards);
  r["hand_rank"] = p.HandRank;
  r["hand_score"] = p.HandScore;
  return r;
}

json::Record ToJson(const ShowdownPayload& p) {
  json::Record players = json::Record::array();
  for (const auto& sp : p.Players) players.push_back(ToJson(sp));
  json::Record r;
  r["players"] = std::move(players);
  return r;
}

}  // namespace quorvane::poker
