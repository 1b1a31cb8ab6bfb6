#include "games/poker/betting.h"

namespace quorvane::poker {

BettingRound::BettingRound(SeatList players, std::int64_t current_bet, std::int64_t min_raise, int first_seat,
                           HandRoster roster)
    : players_(std::move(players)),
      currentBet_(current_bet),
      minRaise_(min_raise),
      activeIndex_(first_seat),
      startIndex_(first_seat),
      roster_(std::move(roster)) {}

const Player* BettingRound::GetActivePlayer() const { return at(activeIndex_); }

Status BettingRound::ProcessAction(std::string_view action, std::int64_t amount) {
  Player* p = at(activeIndex_);
  if (!p) return fail("no active player");
  if (!p->CanAct()) return fail("player cannot act");

  if (action == ActionFold) {
    p->Fold();
  } else if (action == ActionCheck) {
    if (p->CurrentBet < currentBet_) return fail("cannot check, must call or raise");
    p->Check();
  } else if (action == ActionCall) {
    std::int64_t owed = currentBet_ - p->CurrentBet;
    if (owed <= 0) return fail("nothing to call");
    p->Call(owed);
  } else if (action == ActionRaise) {
    // `amount` is the total this round's bet becomes. Below the least raise it is taken
    // only when it puts every chip in.
    if (amount < currentBet_ + minRaise_ && amount < p->CurrentBet + p->Chips)
      return fail("raise must be at least minimum raise");
    std::int64_t add = amount - p->CurrentBet;
    if (add > p->Chips) return fail("insufficient chips for raise");
    // A raise must add chips; without this a table with a zero or negative big blind
    // would take a "raise" that puts nothing in, or takes chips out.
    if (add <= 0) return fail("raise must be at least minimum raise");
    p->Raise(add);
    if (p->CurrentBet > currentBet_) {
      minRaise_ = p->CurrentBet - currentBet_;
      currentBet_ = p->CurrentBet;
      lastRaiser_ = activeIndex_;
    }
  } else if (action == ActionAllIn) {
    p->AllIn();
    if (p->CurrentBet > currentBet_) {
      currentBet_ = p->CurrentBet;
      lastRaiser_ = activeIndex_;
    }
  } else {
    return fail("invalid action");
  }
  advanceToNextPlayer();
  return ok();
}

void BettingRound::advanceToNextPlayer() {
  int in_hand = 0, can_act = 0;
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    if (const Player* p = at(i)) {
      in_hand += p->IsInHand();
      can_act += p->CanAct();
    }
  }
  if (in_hand <= 1 || can_act == 0) {
    roundComplete_ = true;
    return;
  }
  // The next active seat going up and wrapping; the current seat is the last candidate.
  for (int step = 1; step <= MaxPlayersPerTable; ++step) {
    int seat = ((activeIndex_ < 0 ? -1 : activeIndex_) + step) % MaxPlayersPerTable;
    if (const Player* p = at(seat); p && p->CanAct()) {
      activeIndex_ = seat;
      break;
    }
  }
  checkComplete();
}

void BettingRound::checkComplete() {
  int in_hand = 0, can_act = 0;
  bool pending = false;
  for (int i = 0; i < MaxPlayersPerTable; ++i) {
    const Player* p = at(i);
    if (!p) continue;
    in_hand += p->IsInHand();
    if (p->CanAct()) {
      ++can_act;
      if (p->CurrentBet < currentBet_ || !p->HasActed) pending = true;
    }
  }
  roundComplete_ = !(in_hand > 1 && can_act >= 1 && pending);
}

std::vector<std::string> BettingRound::GetValidActions() const {
  std::vector<std::string> out;
  const Player* p = at(activeIndex_);
  if (!p || !p->CanAct()) return out;
  out.emplace_back(ActionFold);
  if (p->CurrentBet == currentBet_) out.emplace_back(ActionCheck);
  if (currentBet_ > p->CurrentBet && p->Chips > 0) out.emplace_back(ActionCall);
  if (currentBet_ < p->Chips + p->CurrentBet) out.emplace_back(ActionRaise);
  if (p->Chips > 0) out.emplace_back(ActionAllIn);
  return out;
}

std::int64_t BettingRound::GetCallAmount() const {
  const Player* p = at(activeIndex_);
  if (!p) return 0;
  std::int64_t owed = currentBet_ - p->CurrentBet;
  if (owed <= 0) return 0;
  return owed < p->Chips ? owed : p->Chips;
}

}  // namespace quorvane::poker
