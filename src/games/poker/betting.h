#pragma once
// One street's betting: the bet to match, the least raise, whose turn it is, the check of
// each action and the test of when the round is over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "games/poker/player.h"
#include "util/error.h"

namespace quorvane::poker {

inline constexpr std::string_view ActionFold = "fold";
inline constexpr std::string_view ActionCheck = "check";
inline constexpr std::string_view ActionCall = "call";
inline constexpr std::string_view ActionRaise = "raise";
inline constexpr std::string_view ActionAllIn = "all-in";

/// A betting round works on the game's seat list itself (shared, not copied) and counts
/// only the seats its roster lets take part. No lock of its own: it is used under its
/// table's lock.
class BettingRound {
 public:
  /// A round whose first turn is `first_seat` (-1 when nobody can act).
  BettingRound(SeatList players, std::int64_t current_bet, std::int64_t min_raise, int first_seat,
               HandRoster roster = HandRoster::Everyone());

  /// Applies the action of the player at the turn and passes the turn on. The amount
  /// matters only for "raise", where it is the total the player's bet becomes. On error
  /// the round and the player are unchanged.
  Status ProcessAction(std::string_view action, std::int64_t amount);

  /// What the player at the turn may do: "fold", then "check", "call", "raise", "all-in"
  /// where they apply; empty when that seat cannot act.
  [[nodiscard]] std::vector<std::string> GetValidActions() const;
  /// What the player at the turn must add to call, capped at the stack.
  [[nodiscard]] std::int64_t GetCallAmount() const;
  /// The least total a raise may name.
  [[nodiscard]] std::int64_t GetMinRaise() const noexcept { return currentBet_ + minRaise_; }

  [[nodiscard]] const Player* GetActivePlayer() const;
  [[nodiscard]] int GetActiveIndex() const noexcept { return activeIndex_; }
  [[nodiscard]] int GetStartIndex() const noexcept { return startIndex_; }
  [[nodiscard]] int GetLastRaiser() const noexcept { return lastRaiser_; }
  [[nodiscard]] std::int64_t GetCurrentBet() const noexcept { return currentBet_; }
  [[nodiscard]] std::int64_t GetMinRaiseStep() const noexcept { return minRaise_; }
  [[nodiscard]] bool IsComplete() const noexcept { return roundComplete_; }

  /// Re-runs the completion test, for a change made outside an action (a player who left
  /// folded while it was not that player's turn).
  void Recheck() { checkComplete(); }

 private:
  Player* at(int seat) const { return roster_.At(*players_, seat); }
  void advanceToNextPlayer();
  void checkComplete();

  SeatList players_;
  std::int64_t currentBet_;
  std::int64_t minRaise_;
  int lastRaiser_ = -1;
  int activeIndex_;
  int startIndex_;
  bool roundComplete_ = false;
  HandRoster roster_;
};

}  // namespace quorvane::poker
