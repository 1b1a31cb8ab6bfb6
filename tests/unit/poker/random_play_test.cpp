// Many hands with random legal actions, time-outs, departures and arrivals. After every
// step the chips at the table plus the chips in the pot equal the chips brought in minus
// the chips taken away; every hand reaches its showdown.

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "games/poker/game.h"
#include "poker_test_util.h"

namespace quorvane::poker {
namespace {

using testing::SeededRandom;

struct Stats {
  int hands = 0, showdowns = 0, others_folded = 0, split_pots = 0, side_pots = 0, dealt_out_at_once = 0;
  int time_outs = 0, departures_mid_hand = 0, arrivals_mid_hand = 0, refused = 0;
};

class RandomTable {
 public:
  explicit RandomTable(std::uint64_t seed)
      : rng_(seed), game_(NewGame("poker-random", seats_, 10, 20, [c = clock_] { return *c; },
                                  std::make_shared<SeededRandom>(seed * 31 + 7))) {}

  void Run(int hands) {
    for (int i = 0; i < 3; ++i) arrive(freeSeat());
    for (int h = 0; h < hands; ++h) {
      betweenHands();
      ASSERT_TRUE(game_->StartNewHand()) << "hand " << h;
      ++stats_.hands;
      if (game_->GetPhase() == PhaseShowdown) ++stats_.dealt_out_at_once;  // nobody could act on the blinds
      playHand();
      if (::testing::Test::HasFatalFailure()) return;
      checkShowdown();
      if (::testing::Test::HasFatalFailure()) return;
      *clock_ += 3000;
    }
  }
  const Stats& stats() const { return stats_; }

 private:
  std::uint64_t roll(std::uint64_t n) { return rng_.Next() % n; }
  Seats& seats() { return *seats_; }

  int freeSeat() {
    std::vector<int> free;
    for (int i = 0; i < MaxPlayersPerTable; ++i)
      if (!seats()[i]) free.push_back(i);
    return free.empty() ? -1 : free[roll(free.size())];
  }
  int randomSeated() {
    std::vector<int> taken;
    for (int i = 0; i < MaxPlayersPerTable; ++i)
      if (seats()[i]) taken.push_back(i);
    return taken.empty() ? -1 : taken[roll(taken.size())];
  }
  int withChips() {
    int n = 0;
    for (const auto& s : seats()) n += s && s->Chips > 0;
    return n;
  }

  void arrive(int seat) {
    if (seat < 0) return;
    // Short stacks make blinds all-in and side pots common.
    std::int64_t buy_in = roll(3) == 0 ? 1 + roll(60) : 100 + roll(1900);
    testing::Seat(seats(), seat, fmt::format("peer{}", next_id_++), buy_in);
    bank_ += buy_in;
  }

  void leave(int seat) {
    const Player& p = *seats()[seat];
    bool in_hand = betting() && game_->TakesPart(seat);
    std::int64_t chips_before = p.Chips, bet = in_hand ? p.TotalBet : 0;
    std::string id = p.PeerID;
    ASSERT_TRUE(game_->PlayerLeaves(id));
    // Settling a departure can end the hand and pay the player who is left, never the leaver.
    ASSERT_EQ(seats()[seat]->Chips, chips_before);
    departed_in_pot_ += bet;
    bank_ -= chips_before;
    seats()[seat].reset();
  }

  void betweenHands() {
    for (int i = 0; i < MaxPlayersPerTable; ++i)
      if (seats()[i] && seats()[i]->Chips <= 0) seats()[i].reset();  // busted
    if (roll(10) == 0 && randomSeated() >= 0) leave(randomSeated());
    if (roll(4) == 0) arrive(freeSeat());
    while (withChips() < 2) arrive(freeSeat());
  }

  bool betting() const {
    const auto& ph = game_->GetPhase();
    return ph == PhasePreFlop || ph == PhaseFlop || ph == PhaseTurn || ph == PhaseRiver;
  }

  void checkConservation() {
    std::int64_t total = departed_in_pot_;
    for (int i = 0; i < MaxPlayersPerTable; ++i) {
      if (!seats()[i]) continue;
      total += seats()[i]->Chips;
      if (game_->TakesPart(i)) total += seats()[i]->TotalBet;
    }
    std::string dump;
    for (int i = 0; i < MaxPlayersPerTable; ++i)
      if (seats()[i])
        dump += fmt::format(" [{} {} chips={} total={} {} part={}]", i, seats()[i]->PeerID, seats()[i]->Chips,
                            seats()[i]->TotalBet, seats()[i]->Status, game_->TakesPart(i));
    ASSERT_EQ(total, bank_) << game_->String() << dump << " departed=" << departed_in_pot_;
  }

  void playHand() {
    for (int steps = 0; betting(); ++steps) {
      ASSERT_LT(steps, 500) << "hand does not end: " << game_->String();
      checkConservation();
      if (::testing::Test::HasFatalFailure()) return;
      const int turn = game_->GetActivePlayerIndex();
      ASSERT_TRUE(game_->TakesPart(turn)) << game_->String();
      const Player& at = *seats()[turn];
      ASSERT_TRUE(at.CanAct());
      const std::string id = at.PeerID;
      const auto r = roll(100);
      if (r < 3) {
        int seat = randomSeated();
        if (betting() && game_->TakesPart(seat)) ++stats_.departures_mid_hand;
        leave(seat);
      } else if (r < 6) {
        int seat = freeSeat();
        if (seat >= 0) {
          arrive(seat);
          ASSERT_TRUE(seats()[seat]->HoleCards.empty());
          ++stats_.arrivals_mid_hand;
        }
      } else if (r < 9) {
        *clock_ = game_->GetTurnStartTime() + DefaultTurnTimeout * 1000;
        ASSERT_EQ(game_->CheckTurnTimeout(DefaultTurnTimeout), "");
        *clock_ += 1;
        ASSERT_EQ(game_->CheckTurnTimeout(DefaultTurnTimeout), id);
        ASSERT_TRUE(game_->AutoFold(id));
        ++stats_.time_outs;
      } else if (r < 12) {
        int seat = randomSeated();
        if (seat != turn) {
          auto s = game_->ProcessAction(seats()[seat]->PeerID, {"call", 0});
          ASSERT_FALSE(s);
          ASSERT_EQ(s.error().message(), "not your turn");
          ++stats_.refused;
        }
      } else {
        playLegal(id, at);
      }
      *clock_ += roll(5000);
    }
  }

  void playLegal(const std::string& id, const Player& at) {
    auto valid = game_->GetValidActions(id);
    ASSERT_FALSE(valid.empty());
    ASSERT_EQ(valid.front(), "fold");
    // Folding less often than other actions lets more hands reach the showdown.
    std::string action = valid[roll(4) == 0 ? 0 : 1 + roll(valid.size() - 1)];
    if (valid.size() == 1) action = valid[0];
    std::int64_t amount = 0;
    if (action == "raise") {
      std::int64_t least = game_->GetMinRaise(), most = at.CurrentBet + at.Chips;
      if (least < most && roll(10) == 0) {
        auto s = game_->ProcessAction(id, {"raise", least - 1});
        ASSERT_FALSE(s);
        ASSERT_EQ(s.error().message(), "raise must be at least minimum raise");
        ++stats_.refused;
      }
      amount = least >= most ? most : least + static_cast<std::int64_t>(roll(most - least + 1));
    }
    auto s = game_->ProcessAction(id, {action, amount});
    ASSERT_TRUE(s) << action << " " << amount << ": " << s.error().message() << " " << game_->String();
  }

  void checkShowdown() {
    ASSERT_EQ(game_->GetPhase(), PhaseShowdown);
    ASSERT_EQ(game_->GetPot(), 0);
    ASSERT_TRUE(game_->GetSidePots().empty());
    std::int64_t in_pot = departed_in_pot_, paid = 0;
    for (int i = 0; i < MaxPlayersPerTable; ++i)
      if (game_->TakesPart(i)) in_pot += seats()[i]->TotalBet;
    const auto& winners = game_->GetWinners();
    ASSERT_FALSE(winners.empty());
    for (const auto& w : winners) paid += w.Amount;
    ASSERT_EQ(paid, in_pot) << "every chip of the hand is paid out";
    departed_in_pot_ = 0;
    std::int64_t stacks = 0;
    for (const auto& s : seats())
      if (s) stacks += s->Chips;
    ASSERT_EQ(stacks, bank_);

    ++stats_.showdowns;
    if (winners[0].HandRank == OthersFolded) ++stats_.others_folded;
    std::map<std::string, int> per_pot;
    for (const auto& w : winners) {
      if (w.PotType == "side") ++stats_.side_pots;
      ++per_pot[w.PotType];
    }
    if (per_pot["main"] > 1) ++stats_.split_pots;
  }

  SeededRandom rng_;
  SeatList seats_ = MakeSeatList();
  std::shared_ptr<std::int64_t> clock_ = std::make_shared<std::int64_t>(1700000000000);
  std::unique_ptr<Game> game_;
  std::int64_t bank_ = 0;             // chips brought to the table minus chips taken away
  std::int64_t departed_in_pot_ = 0;  // chips of this hand's leavers, still in the pot
  int next_id_ = 0;
  Stats stats_;
};

TEST(RandomPlay, ChipsAreConservedAndEveryHandEnds) {
  Stats total;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RandomTable t(seed);
    t.Run(2000);
    if (HasFatalFailure()) return;
    const Stats& s = t.stats();
    total.hands += s.hands, total.showdowns += s.showdowns, total.others_folded += s.others_folded;
    total.split_pots += s.split_pots, total.side_pots += s.side_pots, total.time_outs += s.time_outs;
    total.departures_mid_hand += s.departures_mid_hand, total.arrivals_mid_hand += s.arrivals_mid_hand;
    total.refused += s.refused;
    total.dealt_out_at_once += s.dealt_out_at_once;
  }
  EXPECT_EQ(total.hands, 6000);
  // The driver must actually reach the situations it is meant to exercise.
  EXPECT_GT(total.others_folded, 100);
  EXPECT_GT(total.showdowns - total.others_folded, 100);
  EXPECT_GT(total.split_pots, 5);
  EXPECT_GT(total.side_pots, 50);
  EXPECT_GT(total.time_outs, 100);
  EXPECT_GT(total.departures_mid_hand, 50);
  EXPECT_GT(total.arrivals_mid_hand, 50);
  EXPECT_GT(total.refused, 100);
  EXPECT_GT(total.dealt_out_at_once, 0);
}

}  // namespace
}  // namespace quorvane::poker
