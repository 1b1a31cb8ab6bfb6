#include <gtest/gtest.h>

#include "game_fixture.h"

namespace quorvane::poker {
namespace {

using testing::Cards;
using testing::FailingRandom;
using testing::Seat;
using testing::StackTotal;
using Table = testing::TableFixture;

TEST(GamePositions, ButtonBlindsAndFirstToAct) {
  struct Case {
    const char* name;
    std::vector<Table::Seated> players;
    int hands_before;
    int dealer, sb, bb, first, first_after_flop;
  } cases[] = {
      {"heads-up", {{0, 1000}, {1, 1000}}, 0, 0, 0, 1, 0, 1},
      {"heads-up, next hand", {{0, 1000}, {1, 1000}}, 1, 1, 1, 0, 1, 0},
      {"three-handed", {{0, 1000}, {1, 1000}, {2, 1000}}, 0, 0, 1, 2, 0, 1},
      {"gaps in the seats", {{2, 1000}, {5, 1000}, {7, 1000}}, 0, 2, 5, 7, 2, 5},
      {"gaps, next hand wraps", {{2, 1000}, {5, 1000}, {7, 1000}}, 1, 5, 7, 2, 5, 7},
      {"four-handed after three hands", {{1, 1000}, {3, 1000}, {5, 1000}, {7, 1000}}, 3, 7, 1, 3, 5, 1},
      {"busted player skipped", {{0, 0}, {1, 1000}, {3, 1000}, {4, 1000}}, 0, 1, 3, 4, 1, 3},
      {"busted player leaves heads-up", {{0, 0}, {3, 1000}, {6, 1000}}, 0, 3, 3, 6, 3, 6},
      {"sitting-out player skipped", {{0, 1000}, {1, 1000, "sitting-out"}, {2, 1000}, {3, 1000}}, 0, 0, 2, 3, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t(c.players);
    for (int h = 0; h < c.hands_before; ++h) {
      ASSERT_TRUE(t.game->StartNewHand());
      t.foldOut();
    }
    ASSERT_TRUE(t.game->StartNewHand());
    EXPECT_EQ(t.game->GetDealerIndex(), c.dealer);
    EXPECT_EQ(t.game->GetSmallBlindIndex(), c.sb);
    EXPECT_EQ(t.game->GetBigBlindIndex(), c.bb);
    EXPECT_EQ(t.game->GetActivePlayerIndex(), c.first);
    EXPECT_EQ(t.at(c.sb).CurrentBet, 10);
    EXPECT_EQ(t.at(c.bb).CurrentBet, 20);
    EXPECT_EQ(t.game->GetCurrentBet(), 20);
    for (const auto& p : c.players) {
      bool dealt = p.chips > 0 && std::string(p.status) != "sitting-out";
      EXPECT_EQ(t.at(p.seat).HoleCards.size(), dealt ? 2u : 0u) << "seat " << p.seat;
    }
    t.passStreet();
    ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
    EXPECT_EQ(t.game->GetActivePlayerIndex(), c.first_after_flop);
  }
}

TEST(GamePositions, FoldedSmallBlindIsSkippedAfterTheFlop) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_TRUE(t.act("call"));  // seat 0
  ASSERT_TRUE(t.act("fold"));  // seat 1, the small blind
  ASSERT_TRUE(t.act("check"));  // seat 2, the big blind's option
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(t.game->GetActivePlayerIndex(), 2);
  // Level 10 from all three, then level 20 from the two still in: both open to seats 0, 2.
  EXPECT_EQ(t.game->GetPot(), 30);
  EXPECT_EQ(t.game->GetSidePots(), (std::vector<SidePot>{{20, {"p0", "p2"}}}));
}

TEST(GamePositions, BlindSeatsBeforeTheFirstHand) {
  Table lone({{4, 1000}});
  EXPECT_EQ(lone.game->GetSmallBlindIndex(), -1);
  EXPECT_EQ(lone.game->GetBigBlindIndex(), -1);
  Table three({{1, 1000}, {4, 1000}, {6, 1000}});
  EXPECT_EQ(three.game->GetSmallBlindIndex(), 1);
  EXPECT_EQ(three.game->GetBigBlindIndex(), 4);
}

TEST(GameHand, DealsFromTheSmallBlindAndBurnsBeforeEachStreet) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  // Deal order: one card each from the small blind (seat 1) round, twice; then burn, flop,
  // burn, turn, burn, river.
  t.deck->Stack(Cards("2c 3c 4c 5c 6c 7c 8d 9d 10d Jd Qs Kh 2s Ah"));
  ASSERT_TRUE(t.game->StartNewHand());
  EXPECT_EQ(t.at(1).HoleCards, Cards("2c 5c"));
  EXPECT_EQ(t.at(2).HoleCards, Cards("3c 6c"));
  EXPECT_EQ(t.at(0).HoleCards, Cards("4c 7c"));
  t.passStreet();
  EXPECT_EQ(t.game->GetCommunityCards(), Cards("9d 10d Jd"));
  t.passStreet();
  EXPECT_EQ(t.game->GetCommunityCards(), Cards("9d 10d Jd Kh"));
  t.passStreet();
  EXPECT_EQ(t.game->GetCommunityCards(), Cards("9d 10d Jd Kh Ah"));
  EXPECT_EQ(t.game->GetPhase(), PhaseRiver);
}

TEST(GameHand, ShortBigBlindIsAllInAndContestsTheMainPot) {
  Table t({{0, 1000}, {1, 1000}, {2, 15}});
  t.deck->Stack(Cards("Kh Ah Qh Kd Ad Qd 5s 2c 7s 9d 6s 3h 8s 4c"));
  ASSERT_TRUE(t.game->StartNewHand());
  EXPECT_EQ(t.at(2).Status, StatusAllIn);
  EXPECT_EQ(t.at(2).HoleCards.size(), 2u);
  EXPECT_EQ(t.game->GetCurrentBet(), 20);
  ASSERT_TRUE(t.act("call"));  // seat 0 calls the full 20
  ASSERT_TRUE(t.act("call"));  // seat 1 completes
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(t.game->GetPot(), 45);
  ASSERT_EQ(t.game->GetSidePots().size(), 1u);
  EXPECT_EQ(t.game->GetSidePots()[0], (SidePot{10, {"p0", "p1"}}));
  t.callDown();
  ASSERT_EQ(t.game->GetPhase(), PhaseShowdown);
  const std::vector<WinnerInfo> want = {
      {"p2", "p2.tovr", 45, "One Pair", Cards("Ah Ad 9d 7s 4c"), "main"},
      {"p1", "p1.tovr", 10, "One Pair", Cards("Kh Kd 9d 7s 4c"), "side"},
  };
  EXPECT_EQ(t.game->GetWinners(), want);
  EXPECT_EQ(t.at(2).Chips, 45);
  EXPECT_EQ(t.at(1).Chips, 990);
  EXPECT_EQ(t.at(0).Chips, 980);
  EXPECT_EQ(t.game->GetPot(), 0);
  EXPECT_TRUE(t.game->GetSidePots().empty());

  auto info = t.game->GetShowdownInfo();
  ASSERT_EQ(info.Players.size(), 3u);
  EXPECT_EQ(info.Players[0].PlayerID, "p0");
  EXPECT_EQ(info.Players[2].HandRank, "One Pair");
  EXPECT_EQ(json::compact(ToJson(info)).rfind(R"({"players":[{"player_id":"p0","domain":"p0.tovr","hole_cards":[)", 0),
            0u);
}

TEST(GameHand, EverybodyAllInOnTheBlindsRunsTheBoardOut) {
  Table t({{0, 10}, {1, 20}});
  ASSERT_TRUE(t.game->StartNewHand());
  EXPECT_EQ(t.game->GetPhase(), PhaseShowdown);
  EXPECT_EQ(t.game->GetCommunityCards().size(), 5u);
  EXPECT_FALSE(t.game->GetWinners().empty());
  EXPECT_EQ(StackTotal(*t.seats), 30);
  EXPECT_EQ(t.game->CheckTurnTimeout(0), "");
}

TEST(GameHand, LoneActivePlayerAfterAllInsRunsOutToShowdown) {
  Table t({{0, 1000}, {1, 50}, {2, 50}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_TRUE(t.act("raise", 100));  // seat 0
  ASSERT_TRUE(t.act("call"));        // seat 1, all-in for 50
  ASSERT_TRUE(t.act("call"));        // seat 2, all-in for 50
  EXPECT_EQ(t.game->GetPhase(), PhaseShowdown);
  EXPECT_EQ(t.game->GetCommunityCards().size(), 5u);
  EXPECT_EQ(StackTotal(*t.seats), 1100);
  // Seat 0's 50 nobody could match comes back to it as a pot of its own.
  std::int64_t side = 0;
  for (const auto& w : t.game->GetWinners())
    if (w.PotType == "side") {
      side += w.Amount;
      EXPECT_EQ(w.PlayerID, "p0");
    }
  EXPECT_EQ(side, 50);
}

TEST(GameHand, OthersFoldedTakesEverythingWithoutDealing) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_TRUE(t.act("raise", 60));
  ASSERT_TRUE(t.act("fold"));
  ASSERT_TRUE(t.act("fold"));
  EXPECT_EQ(t.game->GetPhase(), PhaseShowdown);
  EXPECT_TRUE(t.game->GetCommunityCards().empty());
  ASSERT_EQ(t.game->GetWinners().size(), 1u);
  EXPECT_EQ(json::compact(ToJson(t.game->GetWinners()[0])),
            R"({"player_id":"p0","domain":"p0.tovr","amount":90,"hand_rank":"Others folded","hand_cards":null,)"
            R"("pot_type":"main"})");
  EXPECT_EQ(t.at(0).Chips, 1030);
  EXPECT_EQ(t.game->GetPot(), 0);
  ASSERT_TRUE(t.game->GetLastAction());
  EXPECT_EQ(json::compact(ToJson(*t.game->GetLastAction())), R"({"player_id":"p2","action":"fold"})");

  // The seat that closed the round is still "at the turn", but nothing is accepted.
  auto s = t.game->ProcessAction("p2", {"check", 0});
  EXPECT_EQ(s.error().message(), "no active betting round");
  EXPECT_TRUE(t.game->GetValidActions("p2").empty());
  EXPECT_TRUE(t.game->IsHandComplete());
  EXPECT_TRUE(t.game->CanStartNewHand());
}

TEST(GameHand, ErrorsChangeNothing) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  t.passStreet();
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  std::string before = t.game->String();
  Seats seats_before = *t.seats;

  struct Case {
    const char* player;
    PlayerAction action;
    const char* error;
  } cases[] = {
      {"nobody", {"check", 0}, "player not found"},
      {"p0", {"check", 0}, "not your turn"},
      {"p1", {"call", 0}, "nothing to call"},
      {"p1", {"raise", 10}, "raise must be at least minimum raise"},
      {"p1", {"raise", 5000}, "insufficient chips for raise"},
      {"p1", {"bet", 40}, "invalid action"},
  };
  for (const auto& c : cases) {
    auto s = t.game->ProcessAction(c.player, c.action);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  auto s = t.game->StartNewHand();
  EXPECT_EQ(s.error().message(), "hand already in progress");
  EXPECT_EQ(t.game->String(), before);
  EXPECT_EQ(*t.seats, seats_before);
  EXPECT_EQ(before, "Game{phase=flop, pot=60, currentBet=0, dealer=0, active=1}");
}

TEST(GameHand, TooFewPlayers) {
  Table t({{0, 1000}, {1, 0}, {2, 1000, "sitting-out"}});
  EXPECT_EQ(t.game->String(), "Game{phase=waiting, pot=0, currentBet=0, dealer=-1, active=0}");
  auto s = t.game->StartNewHand();
  EXPECT_EQ(s.error().message(), "not enough players to start a hand");
  EXPECT_EQ(t.game->GetPhase(), PhaseWaiting);
  EXPECT_EQ(t.game->GetHandNumber(), 0);
  EXPECT_EQ(t.game->GetMinRaise(), 20);

  // A showdown after which one player has chips falls back to "waiting".
  Table h({{0, 1000}, {1, 1000}});
  ASSERT_TRUE(h.game->StartNewHand());
  h.foldOut();
  ASSERT_EQ(h.game->GetPhase(), PhaseShowdown);
  h.at(1).Chips = 0;
  EXPECT_FALSE(h.game->CanStartNewHand());
  EXPECT_EQ(h.game->StartNewHand().error().message(), "not enough players to start a hand");
  EXPECT_EQ(h.game->GetPhase(), PhaseWaiting);
}

TEST(GameHand, FailingRandomSourceDealsNothing) {
  auto seats = MakeSeatList();
  Seat(*seats, 0, "p0", 1000);
  Seat(*seats, 1, "p1", 1000);
  auto game = NewGame("poker-1", seats, 10, 20, {}, std::make_shared<FailingRandom>(0));
  Seats before = *seats;
  auto s = game->StartNewHand();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to shuffle deck: random source failure: test");
  EXPECT_EQ(game->GetPhase(), PhaseWaiting);
  EXPECT_EQ(game->GetHandNumber(), 0);
  EXPECT_EQ(game->GetDealerIndex(), -1);
  EXPECT_EQ(*seats, before);  // no blinds, no cards

  // After a hand, a failing shuffle leaves the showdown and its winners readable.
  auto source = std::make_shared<FailingRandom>(51);
  auto g2 = NewGame("poker-2", seats, 10, 20, {}, source);
  ASSERT_TRUE(g2->StartNewHand());
  ASSERT_TRUE(g2->AutoFold("p0"));
  ASSERT_EQ(g2->GetPhase(), PhaseShowdown);
  auto winners = g2->GetWinners();
  Seats after_hand = *seats;
  EXPECT_FALSE(g2->StartNewHand());
  EXPECT_EQ(g2->GetPhase(), PhaseShowdown);
  EXPECT_EQ(g2->GetWinners(), winners);
  EXPECT_EQ(g2->GetHandNumber(), 1);
  EXPECT_EQ(*seats, after_hand);
}

TEST(GameTurnClock, TimesOutStrictlyAfterTheLimit) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  EXPECT_EQ(t.game->CheckTurnTimeout(30), "");  // no turn yet
  ASSERT_TRUE(t.game->StartNewHand());
  const std::int64_t start = *t.clock;
  EXPECT_EQ(t.game->GetTurnStartTime(), start);
  *t.clock = start + 30000;
  EXPECT_EQ(t.game->CheckTurnTimeout(DefaultTurnTimeout), "");
  *t.clock = start + 30001;
  EXPECT_EQ(t.game->CheckTurnTimeout(DefaultTurnTimeout), "p0");
  ASSERT_TRUE(t.game->AutoFold("p0"));
  EXPECT_EQ(t.game->GetTurnStartTime(), start + 30001);  // the next turn's clock starts
  EXPECT_EQ(t.game->CheckTurnTimeout(DefaultTurnTimeout), "");

  // A player at the turn who is all-in or folded is never timed out.
  *t.clock += 60000;
  for (const char* status : {"all-in", "folded"}) {
    t.at(1).Status = status;
    EXPECT_EQ(t.game->CheckTurnTimeout(DefaultTurnTimeout), "") << status;
  }
  t.at(1).Status = std::string(StatusActive);
  EXPECT_EQ(t.game->CheckTurnTimeout(DefaultTurnTimeout), "p1");
}

TEST(GameSeats, NewcomerWaitsForTheNextHand) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  Seat(*t.seats, 5, "p5", 500);
  EXPECT_TRUE(t.at(5).HoleCards.empty());
  EXPECT_EQ(t.game->ProcessAction("p5", {"call", 0}).error().message(), "not your turn");
  EXPECT_TRUE(t.game->GetValidActions("p5").empty());
  EXPECT_EQ(t.game->GetCallAmount("p5"), 0);
  EXPECT_EQ(t.game->GetCallAmount("p0"), 20);

  ASSERT_TRUE(t.act("call"));   // seat 0
  EXPECT_EQ(t.game->GetActivePlayerIndex(), 1);  // the turn skips nobody but goes 0 -> 1
  ASSERT_TRUE(t.act("call"));   // seat 1
  EXPECT_EQ(t.game->GetActivePlayerIndex(), 2);
  ASSERT_TRUE(t.act("check"));  // seat 2 closes the round; seat 5 does not hold it open
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(t.game->GetPot(), 60);
  t.callDown();
  ASSERT_EQ(t.game->GetPhase(), PhaseShowdown);
  EXPECT_EQ(t.at(5).Chips, 500);
  for (const auto& w : t.game->GetWinners()) EXPECT_NE(w.PlayerID, "p5");
  EXPECT_EQ(t.game->GetShowdownInfo().Players.size(), 3u);
  EXPECT_EQ(StackTotal(*t.seats), 3500);

  ASSERT_TRUE(t.game->StartNewHand());
  EXPECT_EQ(t.at(5).HoleCards.size(), 2u);
  EXPECT_TRUE(t.game->TakesPart(5));
}

TEST(GameSeats, DepartureAtTheTurnPassesItOn) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_TRUE(t.game->PlayerLeaves("p0"));
  (*t.seats)[0].reset();
  EXPECT_EQ(t.game->GetActivePlayerIndex(), 1);
  ASSERT_TRUE(t.act("call"));
  ASSERT_TRUE(t.act("check"));
  EXPECT_EQ(t.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(t.game->PlayerLeaves("p0").error().message(), "player not found");
}

TEST(GameSeats, DepartedChipsStayInThePot) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_TRUE(t.act("raise", 100));  // seat 0
  ASSERT_TRUE(t.act("call"));        // seat 1
  ASSERT_TRUE(t.game->PlayerLeaves("p2"));  // the big blind leaves at its turn
  (*t.seats)[2].reset();
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  // The leaver's 20 included: 60 from the blind level, 160 above it.
  EXPECT_EQ(t.game->GetPot(), 60);
  EXPECT_EQ(t.game->GetSidePots(), (std::vector<SidePot>{{160, {"p0", "p1"}}}));
  ASSERT_TRUE(t.act("raise", 50));   // seat 1 bets
  ASSERT_TRUE(t.game->PlayerLeaves("p0"));
  (*t.seats)[0].reset();
  ASSERT_EQ(t.game->GetPhase(), PhaseShowdown);
  ASSERT_EQ(t.game->GetWinners().size(), 1u);
  EXPECT_EQ(t.game->GetWinners()[0].Amount, 270);
  EXPECT_EQ(t.at(1).Chips, 1120);
}

TEST(GameSeats, DepartureOutOfTurn) {
  Table t({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  // The big blind leaves while seat 0 is to act: folded, the turn stays.
  ASSERT_TRUE(t.game->PlayerLeaves("p2"));
  (*t.seats)[2].reset();
  EXPECT_EQ(t.game->GetActivePlayerIndex(), 0);
  ASSERT_TRUE(t.act("call"));
  ASSERT_TRUE(t.act("call"));
  // The round closes once the two left have matched the bet; the 20 of the leaver stays.
  ASSERT_EQ(t.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(t.game->GetPot(), 60);

  // Emptying a seat without telling the game keeps the chips as well.
  Table u({{0, 1000}, {1, 1000}, {2, 1000}});
  ASSERT_TRUE(u.game->StartNewHand());
  (*u.seats)[2].reset();
  ASSERT_TRUE(u.act("call"));
  ASSERT_TRUE(u.act("call"));
  ASSERT_EQ(u.game->GetPhase(), PhaseFlop);
  EXPECT_EQ(u.game->GetPot(), 60);

  // A newcomer on the emptied seat does not inherit the hand, not even the peer who left
  // it, coming back; the 20 it left behind stays in the pot.
  Seat(*u.seats, 2, "p2", 700);
  EXPECT_FALSE(u.game->TakesPart(2));
  EXPECT_EQ(u.game->ProcessAction("p2", {"check", 0}).error().message(), "not your turn");
  u.passStreet();
  EXPECT_EQ(u.game->GetPot(), 60);
  u.callDown();
  EXPECT_EQ(u.at(2).Chips, 700);
  EXPECT_EQ(StackTotal(*u.seats) - 700, 2020);  // the leaver's 20 went to the players left
}

TEST(GameSeats, HeadsUpDepartureEndsTheHand) {
  Table t({{0, 1000}, {1, 1000}});
  ASSERT_TRUE(t.game->StartNewHand());
  ASSERT_EQ(t.game->GetActivePlayerIndex(), 0);
  ASSERT_TRUE(t.game->PlayerLeaves("p1"));  // out of turn
  (*t.seats)[1].reset();
  EXPECT_EQ(t.game->GetPhase(), PhaseShowdown);
  ASSERT_EQ(t.game->GetWinners().size(), 1u);
  EXPECT_EQ(t.game->GetWinners()[0].HandRank, OthersFolded);
  EXPECT_EQ(t.game->GetWinners()[0].Amount, 30);
  EXPECT_EQ(t.at(0).Chips, 1020);
  // Leaving after the hand has been paid settles nothing more.
  EXPECT_TRUE(t.game->PlayerLeaves("p0"));
  EXPECT_EQ(t.at(0).Chips, 1020);
}

TEST(GameSync, RemoteStateReplacesTheHand) {
  Table t({{0, 1000}, {1, 1000}});
  RemoteGameState s;
  s.Phase = "turn";
  s.CommunityCards = Cards("2h 3h 4h 5h");
  s.Pot = 80;
  s.CurrentBet = 20;
  s.ActivePlayerIndex = 1;
  s.DealerIndex = 0;
  s.HandNumber = 7;
  s.TurnStartTime = 1234;
  t.game->ApplyRemoteState(s);
  EXPECT_EQ(t.game->GetPhase(), "turn");
  EXPECT_EQ(t.game->GetCommunityCards().size(), 4u);
  EXPECT_EQ(t.game->GetPot(), 80);
  EXPECT_EQ(t.game->GetHandNumber(), 7);
  EXPECT_EQ(t.game->GetTurnStartTime(), 1234);
  EXPECT_TRUE(t.game->TakesPart(1));
  // No betting round comes with a snapshot.
  EXPECT_EQ(t.game->ProcessAction("p1", {"check", 0}).error().message(), "no active betting round");
}

}  // namespace
}  // namespace quorvane::poker
