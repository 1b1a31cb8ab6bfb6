#include "games/table.h"

#include "games/protocol.h"
#include "games_test_util.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace quorvane::games {
namespace {

TableConfig Cfg(std::int64_t maxPlayers = 8) { return TableConfig{"T", 10, 20, 200, 1000, maxPlayers}; }

TEST(TableTest, AddPlayerChecksInOrder) {
  Table t("t1", Cfg(), "creator");
  ASSERT_TRUE(t.AddPlayer("p1", "d1", 0, 500));
  struct Case {
    std::string peer;
    int seat;
    std::int64_t buyIn;
    std::string error;
  } cases[] = {
      {"p2", 8, 500, "invalid seat index: 8"},
      {"p2", -1, 500, "invalid seat index: -1"},
      {"p2", 0, 500, "seat 0 is already occupied"},
      {"p2", 1, 100, "buy-in must be between 200 and 1000"},
      {"p2", 1, 1001, "buy-in must be between 200 and 1000"},
      {"p1", 1, 500, "player already at table"},
      // A taken seat is reported before a bad buy-in or a second seat.
      {"p1", 0, 5, "seat 0 is already occupied"},
  };
  for (const auto& c : cases) {
    auto st = t.AddPlayer(c.peer, "", c.seat, c.buyIn);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(t.GetPlayerCount(), 1);
  EXPECT_TRUE(t.AddPlayer("p2", "", 1, 200));
  EXPECT_TRUE(t.AddPlayer("p3", "", 2, 1000));
}

// A join naming a seat another player holds gets the first free one; an invalid seat, a
// free one or the joiner's own stays as named, and so does any seat at a full table.
TEST(TableTest, SeatForJoinSkipsASeatAnotherPlayerHolds) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("p1", "", 0, 500));
  ASSERT_TRUE(t.AddPlayer("p2", "", 2, 500));
  struct Case {
    int seat;
    const char* peer;
    int want;
  };
  for (const Case& c : {Case{0, "p3", 1}, Case{2, "p3", 1}, Case{1, "p3", 1}, Case{5, "p3", 5}, Case{0, "p1", 0},
                        Case{-1, "p3", -1}, Case{9, "p3", 9}})
    EXPECT_EQ(t.SeatForJoin(c.seat, c.peer), c.want) << c.seat << " " << c.peer;
  for (int i : {1, 3, 4, 5, 6, 7}) ASSERT_TRUE(t.AddPlayer("q" + std::to_string(i), "", i, 500));
  EXPECT_EQ(t.SeatForJoin(0, "p3"), 0);
}

TEST(TableTest, SeatCountAndAdminFlag) {
  EXPECT_EQ(Table("a", Cfg(0), "c").ToInfo().MaxPlayers, 8);
  EXPECT_EQ(Table("a", Cfg(9), "c").ToInfo().MaxPlayers, 8);
  Table four("a", Cfg(4), "c");
  EXPECT_EQ(four.ToInfo().MaxPlayers, 4);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(four.AddPlayer("p" + std::to_string(i), "", i, 500));
  EXPECT_EQ(four.GetFirstAvailableSeat(), -1);
  EXPECT_TRUE(four.GetAvailableSeats().empty());

  EXPECT_TRUE(Table("a", Cfg(), "admin:").IsAdminCreated());
  EXPECT_TRUE(Table("a", Cfg(), "admin:12D3").IsAdminCreated());
  EXPECT_FALSE(Table("a", Cfg(), "admin").IsAdminCreated());
}

TEST(TableTest, AuthorityFallsBackToCreatorOnlyWhileUnset) {
  Table t("a", Cfg(), "creator");
  EXPECT_TRUE(t.IsAuthority("creator"));
  EXPECT_EQ(t.GetAuthority(), "");
  t.SetAuthority("boot");
  EXPECT_FALSE(t.IsAuthority("creator"));
  EXPECT_TRUE(t.IsAuthority("boot"));
}

TEST(TableTest, RemoveAndBusted) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("p1", "", 3, 500));
  ASSERT_TRUE(t.AddPlayer("p2", "", 1, 500));
  EXPECT_EQ(t.RemovePlayer("nobody").error().message(), "player not found at table");
  t.WithWriteLock([](TableState& s) {
    s.GetPlayer("p1")->Chips = 0;
    s.GetPlayer("p2")->Chips = -1;
  });
  EXPECT_EQ(t.RemoveBustedPlayers(), (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(t.GetPlayerCount(), 0);
}

TEST(TableTest, ViewsShowOnlyTheViewersCardsAndPhaseDependentKeys) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("p1", "", 0, 500));
  ASSERT_TRUE(t.AddPlayer("p2", "", 1, 500));
  EXPECT_EQ(t.ToInfo().Status, "waiting");
  auto empty = ToJson(t.ToGameState("p1"));
  EXPECT_EQ(empty["phase"], "waiting");
  EXPECT_EQ(empty["dealer_index"], 0);
  EXPECT_TRUE(empty["community_cards"].is_null());
  EXPECT_FALSE(empty.contains("winners"));
  EXPECT_FALSE(empty.contains("turn_start_time"));

  ASSERT_TRUE(t.StartGame());
  EXPECT_EQ(ToJson(t.ToGameState("p1"))["dealer_index"], -1);
  EXPECT_EQ(t.ToInfo().Status, "waiting");
  ASSERT_TRUE(t.WithWriteLock([](TableState& s) { return s.GetGame()->StartNewHand(); }));
  EXPECT_EQ(t.ToInfo().Status, "playing");

  auto stranger = t.ToGameState("p9");
  for (const auto& p : stranger.Players) EXPECT_TRUE(p.HoleCards.empty());
  auto mine = t.ToGameState("p1");
  for (const auto& p : mine.Players) EXPECT_EQ(p.HoleCards.size(), p.PeerID == "p1" ? 2u : 0u);
  auto j = ToJson(mine);
  EXPECT_FALSE(j.contains("winners"));
  EXPECT_TRUE(j.contains("turn_start_time"));
  EXPECT_EQ(j["turn_timeout"], 30);

  // Fold the hand away: the showdown pause shows the winners and still counts as playing.
  t.WithWriteLock([](TableState& s) {
    auto* g = s.GetGame();
    auto st = s.ToGameState("");
    for (const auto& p : st.Players)
      if (p.SeatIndex == g->GetActivePlayerIndex()) {
        ASSERT_TRUE(g->ProcessAction(p.PeerID, {"fold", 0}));
      }
  });
  EXPECT_EQ(t.GamePhase(), "showdown");
  EXPECT_TRUE(t.IsGameInProgress());
  EXPECT_EQ(t.ToInfo().Status, "playing");
  EXPECT_TRUE(ToJson(t.ToGameState("p1")).contains("winners"));
}

TEST(TableTest, StartGameNeedsTwoPlayersWithChips) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("p1", "", 0, 500));
  EXPECT_EQ(t.StartGame().error().message(), "need at least 2 players to start a game");
  ASSERT_TRUE(t.AddPlayer("p2", "", 1, 500));
  t.WithWriteLock([](TableState& s) { s.GetPlayer("p2")->Chips = 0; });
  EXPECT_FALSE(t.StartGame());
  EXPECT_FALSE(t.HasGame());
}

TEST(TableTest, SnapshotKeepsOwnSeatAndKnownCards) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("me", "", 2, 500));
  ASSERT_TRUE(t.AddPlayer("gone", "", 5, 500));
  t.WithWriteLock([](TableState& s) { s.GetPlayer("me")->HoleCards = {{"hearts", "A"}, {"spades", "K"}}; });

  GameStatePayload s;
  s.TableID = "a";
  s.Phase = "flop";
  poker::PlayerState other;
  other.PeerID = "other";
  other.SeatIndex = 1;
  other.Chips = 480;
  other.TotalBet = 20;
  other.Status = "active";
  poker::PlayerState bad = other;
  bad.PeerID = "bad";
  bad.SeatIndex = 9;
  s.Players = {other, bad};
  s.Pot = 40;
  s.CurrentPlayer = 1;
  s.DealerIndex = 1;
  s.HandNumber = 3;

  t.SyncFromRemoteState(s, {"me"});
  EXPECT_TRUE(t.GetPlayer("me"));
  EXPECT_EQ(t.GetPlayer("me")->HoleCards.size(), 2u);
  EXPECT_FALSE(t.GetPlayer("gone"));
  EXPECT_FALSE(t.GetPlayer("bad"));
  ASSERT_TRUE(t.GetPlayer("other"));
  EXPECT_EQ(t.GetPlayer("other")->Chips, 480);
  auto view = t.ToGameState("me");
  EXPECT_EQ(view.Phase, "flop");
  EXPECT_EQ(view.Pot, 40);
  EXPECT_EQ(view.HandNumber, 3);

  // The snapshot now lists the own seat without cards: the cards known here stay.
  poker::PlayerState me = other;
  me.PeerID = "me";
  me.SeatIndex = 2;
  s.Players = {other, me};
  t.SyncFromRemoteState(s, {});
  EXPECT_EQ(t.GetPlayer("me")->HoleCards.size(), 2u);
  // Without a seat to keep, a missing seat goes.
  s.Players = {other};
  t.SyncFromRemoteState(s, {});
  EXPECT_FALSE(t.GetPlayer("me"));
}

TEST(TableTest, GameStateRoundTripsThroughJson) {
  Table t("a", Cfg(), "c");
  ASSERT_TRUE(t.AddPlayer("p1", "d", 0, 500));
  ASSERT_TRUE(t.AddPlayer("p2", "", 4, 500));
  ASSERT_TRUE(t.StartGame());
  ASSERT_TRUE(t.WithWriteLock([](TableState& s) { return s.GetGame()->StartNewHand(); }));
  auto view = t.ToGameState("p1");
  std::string text = json::compact(ToJson(view));
  auto back = GameStatePayloadFromJson(*json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(json::compact(ToJson(*back)), text);
}

// Seats p1 with 200 chips and p2 and p3 with 500 each, and deals a hand (p1 deals and acts
// first).
void SeatThreeAndDeal(Table& t) {
  ASSERT_TRUE(t.AddPlayer("p1", "", 0, 200));
  ASSERT_TRUE(t.AddPlayer("p2", "", 1, 500));
  ASSERT_TRUE(t.AddPlayer("p3", "", 2, 500));
  ASSERT_TRUE(t.StartGame());
  ASSERT_TRUE(t.WithWriteLock([](TableState& s) { return s.GetGame()->StartNewHand(); }));
}

TEST(TableTest, AllInPlayerWithNoChipsLeftSurvivesASnapshot) {
  Table authority("a", Cfg(), "c");
  SeatThreeAndDeal(authority);
  std::string allIn;
  for (int i = 0; i < 3 && allIn.empty(); ++i) {
    const std::string turn = testing::AtTurn(authority);
    ASSERT_FALSE(turn.empty());
    ASSERT_TRUE(authority.WithWriteLock(
        [&](TableState& s) { return s.GetGame()->ProcessAction(turn, poker::PlayerAction{"all-in", 0}); }));
    allIn = turn;
  }
  Table receiver("a", Cfg(), "c");
  auto text = json::compact(ToJson(authority.ToGameState("p3")));
  auto snapshot = GameStatePayloadFromText(text);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  receiver.SyncFromRemoteState(*snapshot, {"p3"});
  auto seen = receiver.ToGameState("p3");
  EXPECT_EQ(seen.Players.size(), 3u) << text;
  ASSERT_TRUE(receiver.GetPlayer(allIn)) << text;
  EXPECT_EQ(receiver.GetPlayer(allIn)->Status, "all-in");
}

// A receiver's view counts every chip of the hand: the side pots of an all-in come with
// the snapshot.
TEST(TableTest, SnapshotCarriesSidePots) {
  Table authority("a", Cfg(), "c");
  SeatThreeAndDeal(authority);
  auto act = [&](const std::string& peer, const poker::PlayerAction& a) {
    ASSERT_EQ(testing::AtTurn(authority), peer);
    ASSERT_TRUE(authority.WithWriteLock([&](TableState& s) { return s.GetGame()->ProcessAction(peer, a); }));
  };
  // p1 goes all-in for 200; p2 raises to 400, p3 calls. The flop opens
  // with a main pot of 600 for all three and a side pot of 400 for p2 and p3.
  act("p1", {"all-in", 0});
  act("p2", {"raise", 400});
  act("p3", {"call", 0});
  ASSERT_EQ(authority.GamePhase(), "flop");
  auto sent = authority.ToGameState("p3");
  ASSERT_EQ(sent.SidePots.size(), 1u);
  EXPECT_EQ(sent.Pot + sent.SidePots[0].Amount, 1000);

  Table receiver("a", Cfg(), "c");
  auto snapshot = GameStatePayloadFromText(json::compact(ToJson(sent)));
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  receiver.SyncFromRemoteState(*snapshot, {"p3"});
  auto seen = ToJson(receiver.ToGameState("p3"));
  ASSERT_TRUE(seen.contains("side_pots")) << seen.dump();
  EXPECT_EQ(seen["side_pots"], ToJson(sent)["side_pots"]);
  EXPECT_EQ(seen["pot"], sent.Pot);
}

}  // namespace
}  // namespace quorvane::games
