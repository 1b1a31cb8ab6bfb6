#include "games/poker/player.h"

#include "games/poker/json_fields.h"

namespace quorvane::poker {

void Player::putIn(std::int64_t amount) {
  if (amount < 0) amount = 0;
  if (amount >= Chips) {
    amount = Chips > 0 ? Chips : 0;
    Status = StatusAllIn;
  }
  Chips -= amount;
  CurrentBet += amount;
  TotalBet += amount;
}

void Player::Fold() {
  Status = StatusFolded;
  HasActed = true;
}

void Player::Check() { HasActed = true; }

void Player::Call(std::int64_t amount) {
  putIn(amount);
  HasActed = true;
}

void Player::Raise(std::int64_t amount_to_add) {
  putIn(amount_to_add);
  HasActed = true;
}

void Player::AllIn() {
  putIn(Chips);
  HasActed = true;
}

void Player::PostBlind(std::int64_t amount) { putIn(amount); }

void Player::ResetForNewRound() {
  CurrentBet = 0;
  HasActed = false;
}

void Player::ResetForNewHand() {
  HoleCards.clear();
  CurrentBet = 0;
  TotalBet = 0;
  HasActed = false;
  if (Status != StatusSittingOut && Chips > 0) Status = StatusActive;
}

PlayerState Player::ToState(bool show_cards, bool is_dealer, bool is_small_blind, bool is_big_blind,
                            bool is_current_turn) const {
  PlayerState s;
  s.PeerID = PeerID;
  s.Domain = Domain;
  s.SeatIndex = SeatIndex;
  s.Chips = Chips;
  s.CurrentBet = CurrentBet;
  s.TotalBet = TotalBet;
  s.Status = Status;
  s.IsDealer = is_dealer;
  s.IsSmallBlind = is_small_blind;
  s.IsBigBlind = is_big_blind;
  s.IsCurrentTurn = is_current_turn;
  if (show_cards) s.HoleCards = HoleCards;
  return s;
}

void HandRoster::Clear() {
  everyone_ = false;
  dealt_.fill(false);
  peer_.fill(std::string());
  total_.fill(0);
  for (auto& c : cards_) c.clear();
}

void HandRoster::Deal(int seat, const Player& p) {
  dealt_[seat] = true;
  peer_[seat] = p.PeerID;
  total_[seat] = p.TotalBet;
  cards_[seat].clear();
}

void HandRoster::NoteCards(const Seats& seats) {
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (dealt_[i] && seats[i] && seats[i]->PeerID == peer_[i]) cards_[i] = seats[i]->HoleCards;
}

void HandRoster::Record(const Seats& seats) {
  for (int i = 0; i < MaxPlayersPerTable; ++i)
    if (const Player* p = At(seats, i); p && dealt_[i]) total_[i] = p->TotalBet;
}

bool HandRoster::TakesPart(const Seats& seats, int seat) const noexcept {
  if (seat < 0 || seat >= MaxPlayersPerTable || !seats[seat]) return false;
  if (everyone_) return true;
  if (!dealt_[seat] || seats[seat]->PeerID != peer_[seat]) return false;
  return cards_[seat].empty() || seats[seat]->HoleCards == cards_[seat];
}

const Player* HandRoster::At(const Seats& seats, int seat) const noexcept {
  return TakesPart(seats, seat) ? &*seats[seat] : nullptr;
}

Player* HandRoster::At(Seats& seats, int seat) const noexcept {
  return TakesPart(seats, seat) ? &*seats[seat] : nullptr;
}

bool HandRoster::Departed(const Seats& seats, int seat) const noexcept {
  return !everyone_ && dealt_[seat] && !TakesPart(seats, seat);
}

json::Record ToJson(const Player& p) {
  json::Record r;
  r["peer_id"] = p.PeerID;
  r["domain"] = p.Domain;
  r["seat_index"] = p.SeatIndex;
  r["chips"] = p.Chips;
  if (!p.HoleCards.empty()) r["hole_cards"] = CardsToJson(p.HoleCards);
  r["current_bet"] = p.CurrentBet;
  r["total_bet"] = p.TotalBet;
  r["status"] = p.Status;
  r["has_acted"] = p.HasActed;
  return r;
}

json::Record ToJson(const PlayerState& s) {
  json::Record r;
  r["peer_id"] = s.PeerID;
  r["domain"] = s.Domain;
  r["seat_index"] = s.SeatIndex;
  r["chips"] = s.Chips;
  r["current_bet"] = s.CurrentBet;
  r["total_bet"] = s.TotalBet;
  r["status"] = s.Status;
  r["is_dealer"] = s.IsDealer;
  r["is_small_blind"] = s.IsSmallBlind;
  r["is_big_blind"] = s.IsBigBlind;
  r["is_current_turn"] = s.IsCurrentTurn;
  if (!s.HoleCards.empty()) r["hole_cards"] = CardsToJson(s.HoleCards);
  return r;
}

namespace {
Status readCards(const json::Json& j, std::vector<Card>& out) {
  auto it = j.find("hole_cards");
  if (it == j.end()) return ok();
  auto cards = CardsFromJson(*it);
  if (!cards) return fail(cards.error().wrap("hole_cards"));
  out = std::move(*cards);
  return ok();
}
}  // namespace

Result<Player> PlayerFromJson(const json::Json& j) {
  Player p;
  p.Status.clear();
  detail::FieldReader r(j);
  r("peer_id", p.PeerID)("domain", p.Domain)("seat_index", p.SeatIndex)("chips", p.Chips)(
      "current_bet", p.CurrentBet)("total_bet", p.TotalBet)("status", p.Status)("has_acted", p.HasActed);
  if (!r.status()) return fail(r.status().error());
  if (auto s = readCards(j, p.HoleCards); !s) return fail(s.error());
  return p;
}

Result<PlayerState> PlayerStateFromJson(const json::Json& j) {
  PlayerState p;
  detail::FieldReader r(j);
  r("peer_id", p.PeerID)("domain", p.Domain)("seat_index", p.SeatIndex)("chips", p.Chips)(
      "current_bet", p.CurrentBet)("total_bet", p.TotalBet)("status", p.Status)("is_dealer", p.IsDealer)(
      "is_small_blind", p.IsSmallBlind)("is_big_blind", p.IsBigBlind)("is_current_turn", p.IsCurrentTurn);
  if (!r.status()) return fail(r.status().error());
  if (auto s = readCards(j, p.HoleCards); !s) return fail(s.error());
  return p;
}

}  // namespace quorvane::poker
