#include "games/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "games_test_util.h"

namespace quorvane::games {
namespace {

using testing::AtTurn;
using testing::ChipsOnTable;

TEST(ManagerTest, CreationDefaults) {
  struct Case {
    TableConfig in;
    TableConfig want;
  } cases[] = {
      {{"", 0, 0, 0, 0, 0}, {"Table 3", 10, 20, 400, 2000, 8}},
      {{"x", 25, 0, 0, 0, 9}, {"x", 25, 50, 1000, 5000, 8}},
      {{"x", -5, 15, 7, 3, 4}, {"x", 10, 15, 7, 3, 4}},  // no further checks
  };
  for (const auto& c : cases) {
    Manager m;
    ASSERT_TRUE(m.CreatePokerTable({"a"}, "c"));
    ASSERT_TRUE(m.CreatePokerTable({"b"}, "c"));
    auto t = m.CreatePokerTable(c.in, "c");
    ASSERT_TRUE(t);
    auto got = (*t)->Config();
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.SmallBlind, c.want.SmallBlind);
    EXPECT_EQ(got.BigBlind, c.want.BigBlind);
    EXPECT_EQ(got.MinBuyIn, c.want.MinBuyIn);
    EXPECT_EQ(got.MaxBuyIn, c.want.MaxBuyIn);
    EXPECT_EQ(got.MaxPlayers, c.want.MaxPlayers);
    EXPECT_TRUE((*t)->ID().starts_with("poker-"));
  }
}

TEST(ManagerTest, OverflowingDefaultsAreRefused) {
  Manager m;
  EXPECT_FALSE(m.CreatePokerTable({"x", INT64_MAX, 0, 0, 0, 8}, "c"));
  EXPECT_FALSE(m.CreatePokerTable({"x", 10, INT64_MAX / 10, 0, 5, 8}, "c"));
  EXPECT_EQ(m.GetTableCount(), 0u);
  EXPECT_FALSE(MiddleBuyIn(INT64_MAX, 1));
  EXPECT_EQ(*MiddleBuyIn(400, 2001), 1200);
}

TEST(ManagerTest, CreateWithIDAndSaveTrigger) {
  Manager m;
  int saves = 0;
  m.SetSaveCallback([&] { ++saves; });
  ASSERT_TRUE(m.CreatePokerTableWithID("t", {"first"}, "c"));
  auto again = m.CreatePokerTableWithID("t", {"second"}, "other");
  EXPECT_EQ(again.error().message(), "table already exists");
  EXPECT_EQ(m.GetPokerTable("t")->Config().Name, "first");
  EXPECT_EQ(m.GetPokerTable("t")->CreatorID(), "c");
  EXPECT_EQ(m.DeletePokerTable("nope").error().message(), "table not found");
  m.ForceDeletePokerTable("nope");
  EXPECT_EQ(saves, 2);  // the creation and the forced delete; refusals save nothing
}

TEST(ManagerTest, ATableIsSeenOnlyOnceItsSetUpIsDone) {
  // A reader looks the table up while its creator is still setting it up; what it finds
  // must already carry the authority (a join handled then would otherwise be ignored).
  Manager m;
  std::atomic<bool> go{false};
  std::string seenAuthority = "not seen";
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    std::shared_ptr<Table> t;
    while (!(t = m.GetPokerTable("t"))) std::this_thread::yield();
    seenAuthority = t->GetAuthority();
  });
  auto t = m.CreatePokerTableWithID("t", {"T"}, "creator", [&](Table& table) {
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is looking meanwhile
    table.SetAuthority("boot");
    table.SetAdminCreated(true);
  });
  reader.join();
  ASSERT_TRUE(t);
  EXPECT_EQ(seenAuthority, "boot");
  EXPECT_TRUE((*t)->IsAdminCreated());
  EXPECT_FALSE(m.CreatePokerTableWithID("t", {"T"}, "other", [](Table&) { ADD_FAILURE() << "prepared a refused table"; }));
}

struct Fixture {
  Manager m;
  std::shared_ptr<Table> t;
  explicit Fixture(int players, std::int64_t buyIn = 1000) {
    t = *m.CreatePokerTableWithID("t", {"T", 10, 20, 100, 5000, 8}, "c");
    for (int i = 0; i < players; ++i) EXPECT_TRUE(m.JoinPokerTable("t", "p" + std::to_string(i), "", i, buyIn));
  }
  Status act(std::string_view what, std::int64_t amount = 0) {
    return m.ProcessPokerActionSimple("t", AtTurn(*t), what, amount);
  }
};

TEST(ManagerTest, AutoStartAndDeleteDuringShowdown) {
  Fixture f(1);
  EXPECT_FALSE(f.m.TryAutoStartGame("t"));
  ASSERT_TRUE(f.m.JoinPokerTable("t", "p1", "", 1, 1000));
  EXPECT_TRUE(f.m.TryAutoStartGame("t"));
  EXPECT_EQ(f.t->GamePhase(), "pre-flop");
  ASSERT_TRUE(f.act("fold"));
  EXPECT_EQ(f.t->GamePhase(), "showdown");
  EXPECT_FALSE(f.m.TryAutoStartGame("t"));
  EXPECT_EQ(f.m.DeletePokerTable("t").error().message(), "cannot delete table while game is in progress");
  f.m.ForceDeletePokerTable("t");
  EXPECT_FALSE(f.m.GetPokerTable("t"));
}

TEST(ManagerTest, ActionErrors) {
  Fixture f(2);
  EXPECT_EQ(f.m.ProcessPokerActionSimple("x", "p0", "fold", 0).error().message(), "table not found");
  EXPECT_EQ(f.m.ProcessPokerActionSimple("t", "p0", "fold", 0).error().message(), "no active game");
  ASSERT_TRUE(f.m.StartPokerGame("t"));
  std::string waiting = AtTurn(*f.t) == "p0" ? "p1" : "p0";
  EXPECT_EQ(f.m.ProcessPokerActionSimple("t", waiting, "fold", 0).error().message(), "not your turn");
  EXPECT_EQ(f.m.StartPokerGame("t").error().message(), "hand already in progress");
}

TEST(ManagerTest, NextHandRemovesBustedAndEndsTheGame) {
  Fixture f(2);
  ASSERT_TRUE(f.m.StartPokerGame("t"));
  ASSERT_TRUE(f.act("all-in"));
  ASSERT_TRUE(f.act("call"));
  ASSERT_EQ(f.t->GamePhase(), "showdown");
  EXPECT_EQ(ChipsOnTable(*f.t), 2000);
  bool bust = f.t->GetPlayerCount() == 2 && (f.t->GetPlayer("p0")->Chips == 0 || f.t->GetPlayer("p1")->Chips == 0);
  bool dealt = f.m.CheckAndStartNextHand("t");
  if (bust) {
    EXPECT_FALSE(dealt);
    EXPECT_EQ(f.t->GetPlayerCount(), 1);
    EXPECT_FALSE(f.t->HasGame());
    auto left = f.t->ToGameState("").Players.at(0);
    EXPECT_EQ(left.Chips, 2000);
    EXPECT_EQ(left.TotalBet, 0);
    EXPECT_EQ(left.Status, "active");
  } else {  // a split pot
    EXPECT_TRUE(dealt);
  }
  EXPECT_FALSE(f.m.CheckAndStartNextHand("missing"));
}

TEST(ManagerTest, LeavingAtTurnPassesTheTurnAndKeepsChips) {
  Fixture f(3);
  ASSERT_TRUE(f.m.StartPokerGame("t"));
  ASSERT_TRUE(f.act("raise", 100));
  std::string leaver = AtTurn(*f.t);
  ASSERT_TRUE(f.m.LeavePokerTable("t", leaver));
  EXPECT_FALSE(f.t->GetPlayer(leaver));
  EXPECT_EQ(f.t->GamePhase(), "pre-flop");
  EXPECT_NE(AtTurn(*f.t), "");
  EXPECT_NE(AtTurn(*f.t), leaver);
  // Whatever the leaver had put in stays in the pot: the stacks that remain plus the pot
  // and bets make up what the two stayers brought plus the leaver's bet.
  std::int64_t leaverBet = 3000 - ChipsOnTable(*f.t) - 1000;
  EXPECT_LE(leaverBet, 20);
  EXPECT_GE(leaverBet, 0);
}

TEST(ManagerTest, HeadsUpLeaveGivesEveryPotToTheOther) {
  for (int c = 0; c < 4; ++c) {
    bool atTurn = c % 2 == 0;
    Fixture f(2);
    ASSERT_TRUE(f.m.StartPokerGame("t"));
    if (c < 2) {  // else the blinds alone
      ASSERT_TRUE(f.act("raise", 60));
    }
    std::string turn = AtTurn(*f.t);
    std::string leaver = atTurn ? turn : (turn == "p0" ? "p1" : "p0");
    std::string stayer = leaver == "p0" ? "p1" : "p0";
    std::int64_t leaverStack = f.t->GetPlayer(leaver)->Chips;
    ASSERT_TRUE(f.m.LeavePokerTable("t", leaver));
    EXPECT_FALSE(f.t->HasGame()) << c;
    auto p = *f.t->GetPlayer(stayer);
    EXPECT_EQ(p.Chips, 2000 - leaverStack) << c;
    EXPECT_EQ(p.CurrentBet, 0);
    EXPECT_EQ(p.TotalBet, 0);
    EXPECT_TRUE(p.HoleCards.empty());
  }
}

TEST(ManagerTest, LeaveOutsideAHand) {
  Fixture f(2);
  EXPECT_EQ(f.m.LeavePokerTable("t", "p9").error().message(), "player not found at table");
  EXPECT_EQ(f.m.LeavePokerTable("x", "p0").error().message(), "table not found");
  ASSERT_TRUE(f.t->StartGame());  // a game resting in "waiting"
  ASSERT_TRUE(f.m.LeavePokerTable("t", "p0"));
  EXPECT_FALSE(f.t->HasGame());
  EXPECT_EQ(f.t->GetPlayer("p1")->Chips, 1000);
}

TEST(ManagerTest, SubscribersDropWhenFullAndAfterClose) {
  Fixture f(1);
  auto sub = f.m.Subscribe("t");
  auto other = f.m.Subscribe("elsewhere");
  for (int i = 0; i < 150; ++i) f.m.broadcastTableState("t");
  EXPECT_EQ(sub->size(), Subscription::kCapacity);
  EXPECT_EQ(other->size(), 0u);
  ASSERT_TRUE(sub->pop(std::chrono::milliseconds(0)));
  f.m.broadcastTableState("t");
  EXPECT_EQ(sub->size(), Subscription::kCapacity);
  f.m.Unsubscribe("t", sub);
  EXPECT_TRUE(sub->closed());
  EXPECT_FALSE(sub->offer(f.t->ToInfo()));
  f.m.broadcastTableState("t");
  EXPECT_EQ(sub->size(), Subscription::kCapacity);
}

}  // namespace
}  // namespace quorvane::games
