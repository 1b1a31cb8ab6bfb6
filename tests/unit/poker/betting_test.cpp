#include <optional>

#include <gtest/gtest.h>

#include "games/poker/betting.h"
#include "poker_test_util.h"

namespace quorvane::poker {
namespace {

using testing::Seat;

/// Three players before the flop: seat 0 first to act, seat 1 the small blind (10), seat 2
/// the big blind (20).
struct PreFlop {
  SeatList seats = MakeSeatList();
  std::optional<BettingRound> round;

  explicit PreFlop(std::array<std::int64_t, 3> chips) {
    for (int i = 0; i < 3; ++i) Seat(*seats, i, fmt::format("p{}", i), chips[i]);
    (*seats)[1]->PostBlind(10);
    (*seats)[2]->PostBlind(20);
    round.emplace(seats, 20, 20, 0);
  }
  Player& at(int i) { return *(*seats)[i]; }
};

struct Step {
  const char* action;
  std::int64_t amount = 0;
  const char* error = "";  // empty: accepted
};

struct Case {
  const char* name;
  std::array<std::int64_t, 3> chips;
  std::vector<Step> steps;
  bool complete = false;
  std::int64_t current_bet = 20;
  std::int64_t min_raise_step = 20;
  int active = -1;                        // -1: not checked
  std::vector<std::string> valid = {};    // checked when not empty
  const char* statuses = "";              // "a a f": active, folded, all-in (i); checked when not empty
};

std::string Statuses(const Seats& s) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    if (i) out += ' ';
    out += s[i]->Status == StatusActive ? "a" : s[i]->Status == StatusFolded ? "f" : "i";
  }
  return out;
}

TEST(BettingRound, ActionSequences) {
  const Case cases[] = {
      {"big blind's option after calls", {1000, 1000, 1000}, {{"call"}, {"call"}}, false, 20, 20, 2,
       {"fold", "check", "raise", "all-in"}},
      {"big blind checks to close", {1000, 1000, 1000}, {{"call"}, {"call"}, {"check"}}, true, 20, 20, -1, {},
       "a a a"},
      {"big blind raises, action reopens", {1000, 1000, 1000}, {{"call"}, {"call"}, {"raise", 60}}, false, 60, 40, 0,
       {"fold", "call", "raise", "all-in"}},
      {"raise below the minimum", {100, 1000, 1000}, {{"raise", 39, "raise must be at least minimum raise"}}, false,
       20, 20, 0},
      {"short all-in raise", {39, 1000, 1000}, {{"raise", 39}}, false, 39, 19, 1, {}, "i a a"},
      {"least raise after a raise to 60", {1000, 1000, 1000},
       {{"raise", 60}, {"raise", 99, "raise must be at least minimum raise"}, {"raise", 100}}, false, 100, 40, 2},
      {"raise beyond the stack", {100, 1000, 1000}, {{"raise", 150, "insufficient chips for raise"}}, false, 20, 20,
       0, {}, "a a a"},
      {"short call goes all-in", {15, 1000, 1000}, {{"call"}}, false, 20, 20, 1, {}, "i a a"},
      {"all-in over the bet reopens, least raise kept", {1000, 90, 1000}, {{"call"}, {"all-in"}}, false, 90, 20, 2,
       {"fold", "call", "raise", "all-in"}, "a i a"},
      {"after the all-in everyone matches", {1000, 90, 1000}, {{"call"}, {"all-in"}, {"call"}, {"call"}}, true, 90,
       20, -1, {}, "a i a"},
      {"fold while check is possible", {1000, 1000, 1000}, {{"call"}, {"call"}, {"fold"}}, true, 20, 20, -1, {},
       "a a f"},
      {"lone active player facing all-ins", {50, 80, 1000}, {{"all-in"}, {"all-in"}, {"call"}}, true, 80, 20, -1, {},
       "i i a"},
      {"lone active player must still match", {50, 80, 1000}, {{"all-in"}, {"all-in"}}, false, 80, 20, 2,
       {"fold", "call", "raise", "all-in"}},
      {"check while owing", {1000, 1000, 1000}, {{"check", 0, "cannot check, must call or raise"}}, false, 20, 20, 0},
      {"call with nothing owed", {1000, 1000, 1000},
       {{"call"}, {"call"}, {"call", 0, "nothing to call"}}, false, 20, 20, 2},
      {"unknown action", {1000, 1000, 1000}, {{"bet", 50, "invalid action"}}, false, 20, 20, 0},
      {"everyone but one folds", {1000, 1000, 1000}, {{"fold"}, {"fold"}}, true, 20, 20, -1, {}, "f f a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreFlop t(c.chips);
    for (const auto& step : c.steps) {
      Seats before = *t.seats;
      auto s = t.round->ProcessAction(step.action, step.amount);
      if (*step.error) {
        ASSERT_FALSE(s) << step.action;
        EXPECT_EQ(s.error().message(), step.error);
        EXPECT_EQ(*t.seats, before) << "a refused action changes nothing";
      } else {
        ASSERT_TRUE(s) << step.action << " " << step.amount << ": " << s.error().message();
      }
    }
    EXPECT_EQ(t.round->IsComplete(), c.complete);
    EXPECT_EQ(t.round->GetCurrentBet(), c.current_bet);
    EXPECT_EQ(t.round->GetMinRaiseStep(), c.min_raise_step);
    EXPECT_EQ(t.round->GetMinRaise(), c.current_bet + c.min_raise_step);
    if (c.active >= 0) {
      EXPECT_EQ(t.round->GetActiveIndex(), c.active);
    }
    if (!c.valid.empty()) {
      EXPECT_EQ(t.round->GetValidActions(), c.valid);
    }
    if (*c.statuses) {
      EXPECT_EQ(Statuses(*t.seats), c.statuses);
    }
    // Chips never appear or vanish in a round.
    std::int64_t total = 0;
    for (int i = 0; i < 3; ++i) total += t.at(i).Chips + t.at(i).TotalBet;
    EXPECT_EQ(total, c.chips[0] + c.chips[1] + c.chips[2]);
  }
}

TEST(BettingRound, CallAmountsAndShortStacks) {
  PreFlop t({15, 1000, 1000});
  EXPECT_EQ(t.round->GetCallAmount(), 15);  // capped at the stack
  EXPECT_EQ(t.round->GetValidActions(), (std::vector<std::string>{"fold", "call", "all-in"}));
  ASSERT_TRUE(t.round->ProcessAction("call", 0));
  EXPECT_EQ(t.at(0).Chips, 0);
  EXPECT_EQ(t.at(0).CurrentBet, 15);
  EXPECT_EQ(t.round->GetCallAmount(), 10);  // the small blind owes 10
}

TEST(BettingRound, RaiseMustAddChipsEvenWithoutABlind) {
  // A table whose big blind is zero or negative makes the least raise zero or negative;
  // a "raise" must still put chips in, never take them out.
  auto seats = MakeSeatList();
  Seat(*seats, 0, "a", 100);
  Seat(*seats, 1, "b", 100);
  for (std::int64_t step : {0, -20}) {
    BettingRound r(seats, 0, step, 0);
    for (std::int64_t amount : {0, -10}) {
      auto s = r.ProcessAction("raise", amount);
      ASSERT_FALSE(s) << step << " " << amount;
      EXPECT_EQ(s.error().message(), "raise must be at least minimum raise");
    }
    EXPECT_EQ((*seats)[0]->Chips, 100);
  }
}

TEST(BettingRound, NobodyToAct) {
  auto seats = MakeSeatList();
  Seat(*seats, 0, "a", 100);
  Seat(*seats, 1, "b", 100);
  BettingRound empty_seat(seats, 0, 20, 5);
  EXPECT_EQ(empty_seat.ProcessAction("check", 0).error().message(), "no active player");
  EXPECT_TRUE(empty_seat.GetValidActions().empty());
  EXPECT_EQ(empty_seat.GetCallAmount(), 0);

  BettingRound none(seats, 0, 20, -1);
  EXPECT_EQ(none.ProcessAction("fold", 0).error().message(), "no active player");

  (*seats)[0]->Status = std::string(StatusAllIn);
  BettingRound all_in(seats, 0, 20, 0);
  EXPECT_EQ(all_in.ProcessAction("fold", 0).error().message(), "player cannot act");
  EXPECT_TRUE(all_in.GetValidActions().empty());
}

TEST(BettingRound, TurnSkipsEmptyFoldedAndAllInSeatsAndWraps) {
  auto seats = MakeSeatList();
  Seat(*seats, 1, "a", 100);
  Seat(*seats, 3, "b", 100);
  Seat(*seats, 4, "c", 0);
  (*seats)[4]->Status = std::string(StatusAllIn);
  Seat(*seats, 6, "d", 100);
  (*seats)[6]->Status = std::string(StatusFolded);
  BettingRound r(seats, 0, 20, 3);
  ASSERT_TRUE(r.ProcessAction("check", 0));
  EXPECT_EQ(r.GetActiveIndex(), 1);  // past 4 (all-in), 6 (folded), wrapping from 7
  ASSERT_TRUE(r.ProcessAction("check", 0));
  EXPECT_TRUE(r.IsComplete());
}

TEST(Player, ChipRules) {
  Player p;
  p.Chips = 100;
  p.PostBlind(20);
  EXPECT_EQ(p.Chips, 80);
  EXPECT_FALSE(p.HasActed);
  p.Call(-50);  // nothing taken, nothing given
  EXPECT_EQ(p.Chips, 80);
  EXPECT_EQ(p.TotalBet, 20);
  p.Raise(80);
  EXPECT_EQ(p.Status, StatusAllIn);
  EXPECT_EQ(p.Chips, 0);
  EXPECT_EQ(p.TotalBet, 100);
  p.ResetForNewHand();  // no chips: the status stays
  EXPECT_EQ(p.Status, StatusAllIn);
  EXPECT_EQ(p.TotalBet, 0);
  p.Chips = 5;
  p.Status = std::string(StatusSittingOut);
  p.ResetForNewHand();
  EXPECT_EQ(p.Status, StatusSittingOut);
  p.Status = std::string(StatusFolded);
  p.HoleCards = testing::Cards("Ah Kd");
  p.ResetForNewHand();
  EXPECT_EQ(p.Status, StatusActive);
  EXPECT_TRUE(p.HoleCards.empty());
}

TEST(Player, JsonForms) {
  Player p;
  p.PeerID = "peer";
  p.Domain = "a.tovr";
  p.SeatIndex = 3;
  p.Chips = 990;
  p.CurrentBet = 10;
  p.TotalBet = 10;
  EXPECT_EQ(json::compact(ToJson(p)),
            R"({"peer_id":"peer","domain":"a.tovr","seat_index":3,"chips":990,"current_bet":10,"total_bet":10,)"
            R"("status":"active","has_acted":false})");
  p.HoleCards = testing::Cards("Ah 10d");
  PlayerState hidden = p.ToState(false, true, false, true, false);
  EXPECT_EQ(json::compact(ToJson(hidden)),
            R"({"peer_id":"peer","domain":"a.tovr","seat_index":3,"chips":990,"current_bet":10,"total_bet":10,)"
            R"("status":"active","is_dealer":true,"is_small_blind":false,"is_big_blind":true,"is_current_turn":false})");
  PlayerState shown = p.ToState(true, false, false, false, true);
  std::string text = json::compact(ToJson(shown));
  EXPECT_NE(text.find(R"("is_current_turn":true,"hole_cards":[{"suit":"hearts","rank":"A"},)"), std::string::npos);
  auto back = PlayerStateFromJson(*json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, shown);
  auto player_back = PlayerFromJson(*json::parse(json::compact(ToJson(p))));
  ASSERT_TRUE(player_back);
  EXPECT_EQ(*player_back, p);
  EXPECT_FALSE(PlayerStateFromJson(*json::parse(R"({"chips":"many"})")));
}

}  // namespace
}  // namespace quorvane::poker
