#pragma once
// A game on its own seat list, with a settable clock and a stackable deck.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "games/poker/game.h"
#include "poker_test_util.h"

namespace quorvane::poker::testing {

struct TableFixture {
  struct Seated {
    int seat;
    std::int64_t chips;
    const char* status = "active";
  };

  SeatList seats = MakeSeatList();
  std::shared_ptr<std::int64_t> clock = std::make_shared<std::int64_t>(1700000000000);
  std::shared_ptr<StackedRandom> deck = std::make_shared<StackedRandom>();
  std::unique_ptr<Game> game;

  explicit TableFixture(const std::vector<Seated>& players, std::int64_t sb = 10, std::int64_t bb = 20) {
    for (const auto& p : players) {
      Seat(*seats, p.seat, Id(p.seat), p.chips);
      (*seats)[p.seat]->Status = p.status;
    }
    game = NewGame("poker-1", seats, sb, bb, [c = clock] { return *c; }, deck);
  }

  static std::string Id(int seat) { return fmt::format("p{}", seat); }
  Player& at(int seat) { return *(*seats)[seat]; }
  std::string turn() const { return Id(game->GetActivePlayerIndex()); }
  Status act(const char* action, std::int64_t amount = 0) { return game->ProcessAction(turn(), {action, amount}); }
  bool betting() const {
    const auto& ph = game->GetPhase();
    return ph == PhasePreFlop || ph == PhaseFlop || ph == PhaseTurn || ph == PhaseRiver;
  }
  bool can(const char* action) const {
    auto v = game->GetValidActions(turn());
    return std::find(v.begin(), v.end(), action) != v.end();
  }
  /// Checks when possible, otherwise calls, until the street changes.
  void passStreet() {
    std::string phase = game->GetPhase();
    while (betting() && game->GetPhase() == phase) ASSERT_TRUE(act(can("check") ? "check" : "call"));
  }
  /// Checks or calls to the end of the hand.
  void callDown() {
    while (betting()) ASSERT_TRUE(act(can("check") ? "check" : "call"));
  }
  /// The player at the turn folds until the hand ends.
  void foldOut() {
    while (betting()) ASSERT_TRUE(act("fold"));
  }
  std::int64_t chipsInPlay() const {
    std::int64_t t = 0;
    for (const auto& s : *seats)
      if (s) t += s->Chips + s->TotalBet;
    return t;
  }
};

}  // namespace quorvane::poker::testing
