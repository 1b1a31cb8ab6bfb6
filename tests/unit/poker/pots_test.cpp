#include <numeric>

#include <gtest/gtest.h>

#include "games/poker/pot.h"
#include "poker_test_util.h"

namespace quorvane::poker {
namespace {

using testing::Cards;

struct Bet {
  int seat;
  std::int64_t total;
  const char* status;  // "active", "all-in", "folded"
  const char* hole = "";
};

Seats SeatsOf(const std::vector<Bet>& bets) {
  Seats seats;
  for (const auto& b : bets) {
    testing::Seat(seats, b.seat, fmt::format("s{}", b.seat), 1000);
    seats[b.seat]->TotalBet = b.total;
    seats[b.seat]->Status = b.status;
    seats[b.seat]->HoleCards = Cards(b.hole);
  }
  return seats;
}

TEST(Pots, BuiltFromBetsAndStatuses) {
  struct Case {
    const char* name;
    std::vector<Bet> bets;
    std::vector<SidePot> pots;  // main pot first
  } cases[] = {
      {"one all-in under two callers",
       {{1, 50, "all-in"}, {2, 200, "active"}, {3, 200, "active"}},
       {{150, {"s1", "s2", "s3"}}, {300, {"s2", "s3"}}}},
      {"folded chips stay, folded player not eligible",
       {{0, 20, "folded"}, {1, 100, "active"}, {2, 100, "active"}},
       {{60, {"s1", "s2"}}, {160, {"s1", "s2"}}}},
      {"equal totals keep seat order", {{4, 80, "active"}, {2, 80, "all-in"}, {6, 80, "active"}},
       {{240, {"s2", "s4", "s6"}}}},
      {"top level of folders joins the pot below",
       {{0, 100, "folded"}, {1, 50, "all-in"}, {2, 50, "all-in"}},
       {{200, {"s1", "s2"}}}},
      {"folded level above a side pot joins that side pot",
       {{0, 30, "all-in"}, {1, 60, "all-in"}, {2, 100, "folded"}, {3, 100, "folded"}},
       {{120, {"s0", "s1"}}, {170, {"s1"}}}},
      {"three levels", {{0, 25, "all-in"}, {1, 75, "all-in"}, {2, 150, "active"}, {3, 150, "active"}},
       {{100, {"s0", "s1", "s2", "s3"}}, {150, {"s1", "s2", "s3"}}, {150, {"s2", "s3"}}}},
      {"nobody bet", {{0, 0, "active"}, {1, 0, "active"}}, {}},
      {"nobody left to win keeps every chip", {{0, 40, "folded"}, {1, 90, "folded"}}, {{130, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seats seats = SeatsOf(c.bets);
    PotTotals t = CalculatePots(seats);
    std::vector<SidePot> got;
    if (t.Main != 0 || !t.Side.empty()) {
      std::vector<PotContribution> contributions;
      for (const auto& s : seats)
        if (s) contributions.push_back({s->PeerID, s->TotalBet, s->IsInHand()});
      got = BuildPots(contributions);
      EXPECT_EQ(got.front().Amount, t.Main);
      EXPECT_EQ(std::vector<SidePot>(got.begin() + 1, got.end()), t.Side);
    }
    EXPECT_EQ(got, c.pots);
    // No chip vanishes: the pots hold exactly what was bet.
    std::int64_t bet = 0, held = 0;
    for (const auto& b : c.bets) bet += b.total;
    for (const auto& p : got) held += p.Amount;
    EXPECT_EQ(held, bet);
  }
}

TEST(Pots, Winners) {
  const char* board = "2c 7d 9h Js 3s";
  struct Case {
    const char* name;
    std::vector<Bet> bets;
    std::vector<WinnerInfo> winners;
  } cases[] = {
      {"odd chip to the lower seat, folded level joins the main pot",
       {{1, 51, "folded", "Qc Qd"}, {3, 50, "active", "Ac Kd"}, {5, 50, "active", "Ad Kc"}},
       {{"s3", "s3.tovr", 76, "High Card", Cards("Ac Kd Js 9h 7d"), "main"},
        {"s5", "s5.tovr", 75, "High Card", Cards("Ad Kc Js 9h 7d"), "main"}}},
      {"three-way split",
       {{0, 34, "active", "4c 5d"}, {1, 34, "all-in", "4d 5c"}, {2, 34, "active", "4h 5h"}},
       {{"s0", "s0.tovr", 34, "High Card", Cards("Js 9h 7d 5d 4c"), "main"},
        {"s1", "s1.tovr", 34, "High Card", Cards("Js 9h 7d 5c 4d"), "main"},
        {"s2", "s2.tovr", 34, "High Card", Cards("Js 9h 7d 5h 4h"), "main"}}},
      {"short stack wins the main pot, side pot to the next best",
       {{0, 50, "all-in", "9c 9d"}, {1, 200, "active", "Jh Kc"}, {2, 200, "active", "Ah Kd"}},
       {{"s0", "s0.tovr", 150, "Three of a Kind", Cards("9c 9d 9h Js 7d"), "main"},
        {"s1", "s1.tovr", 300, "One Pair", Cards("Jh Js Kc 9h 7d"), "side"}}},
      {"best cards folded win nothing",
       {{0, 100, "folded", "Jc Jd"}, {1, 100, "active", "Ah Kd"}, {2, 100, "active", "Qh Kc"}},
       {{"s1", "s1.tovr", 300, "High Card", Cards("Ah Kd Js 9h 7d"), "main"}}},
      {"side pot split, main pot single",
       {{0, 40, "all-in", "7c 7s"}, {1, 140, "active", "Ad Qc"}, {2, 140, "active", "Ac Qd"}},
       {{"s0", "s0.tovr", 120, "Three of a Kind", Cards("7c 7s 7d Js 9h"), "main"},
        {"s1", "s1.tovr", 100, "High Card", Cards("Ad Qc Js 9h 7d"), "side"},
        {"s2", "s2.tovr", 100, "High Card", Cards("Ac Qd Js 9h 7d"), "side"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seats seats = SeatsOf(c.bets);
    PotTotals t = CalculatePots(seats);
    auto winners = DetermineWinners(seats, Cards(board), t.Main, t.Side);
    EXPECT_EQ(winners, c.winners);
    std::int64_t paid = 0, bet = 0;
    for (const auto& w : winners) paid += w.Amount;
    for (const auto& b : c.bets) bet += b.total;
    EXPECT_EQ(paid, bet);
  }
  // A main pot of 101 between two equal hands: 51 to the lower seat, 50 to the other; 100
  // three ways: 34, 33, 33.
  Seats two = SeatsOf({{3, 0, "active", "Ac Kd"}, {5, 0, "all-in", "Ad Kc"}});
  auto split = DetermineWinners(two, Cards(board), 101, {});
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].PlayerID, "s3");
  EXPECT_EQ(split[0].Amount, 51);
  EXPECT_EQ(split[1].Amount, 50);
  Seats three = SeatsOf({{0, 0, "active", "4c 5d"}, {1, 0, "active", "4d 5c"}, {6, 0, "active", "4h 5h"}});
  auto thirds = DetermineWinners(three, Cards(board), 100, {});
  ASSERT_EQ(thirds.size(), 3u);
  EXPECT_EQ((std::vector<std::int64_t>{thirds[0].Amount, thirds[1].Amount, thirds[2].Amount}),
            (std::vector<std::int64_t>{34, 33, 33}));
  // Nobody with cards: nobody wins.
  EXPECT_TRUE(DetermineWinners(SeatsOf({{0, 10, "active"}}), Cards(board), 10, {}).empty());
}

TEST(Pots, JsonForms) {
  EXPECT_EQ(json::compact(ToJson(SidePot{300, {"a", "b"}})), R"({"amount":300,"eligible":["a","b"]})");
  auto back = SidePotFromJson(*json::parse(R"({"amount":300,"eligible":["a","b"]})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (SidePot{300, {"a", "b"}}));
  WinnerInfo w{"a", "a.tovr", 40, "Flush", Cards("Ah Jh 9h 5h 2h"), "side"};
  auto w2 = WinnerInfoFromJson(*json::parse(json::compact(ToJson(w))));
  ASSERT_TRUE(w2);
  EXPECT_EQ(*w2, w);
  EXPECT_FALSE(WinnerInfoFromJson(*json::parse(R"({"amount":"x"})")));
}

}  // namespace
}  // namespace quorvane::poker
