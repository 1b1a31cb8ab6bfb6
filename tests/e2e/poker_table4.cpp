// Four players at one table on a bootnode authority: unequal buy-ins, a hand with two
// all-ins that splits the money into a main and a side pot while a player leaves out of
// turn, a player whose node dies at its turn, and the authority restarting, after which
// the players sit down again by route and play on. Chips are counted at every showdown.
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "poker_support.h"

using namespace bootnet_e2e;
using namespace poker_e2e;

TEST(PokerTable4, SidePotsLeaversADeadPlayerAndAnAuthorityRestart) {
  Net net;
  auto scratch = scratch_dir("poker_table4");
  QNode boot = makeQNode(net, scratch, "boot", 0x41, 1, 2, true);
  QNode p1 = makeQNode(net, scratch, "p1", 0x42, 1, 11);
  QNode p2 = makeQNode(net, scratch, "p2", 0x43, 1, 12);
  QNode p3 = makeQNode(net, scratch, "p3", 0x44, 1, 13);
  QNode p4 = makeQNode(net, scratch, "p4", 0x45, 1, 14);
  std::vector<QNode*> players{&p1, &p2, &p3, &p4};
  std::map<std::string, QNode*> byPeer;
  for (QNode* n : players) byPeer[n->peerId] = n;

  BootRecord dns({boot.addr()});
  ASSERT_TRUE(dns.ready());

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  for (QNode* n : players) n->start(boot.addr());
  for (QNode* n : players) {
    ASSERT_TRUE(n->waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS")) << n->dump();
    ASSERT_TRUE(n->waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers", 30s)) << n->dump();
  }

  auto created = post(p1, "/api/games/poker/create", {{"name", "four"}, {"min_buy_in", 200}, {"max_buy_in", 2000}});
  ASSERT_EQ(created["success"], true) << created.dump();
  const std::string table = created["table_id"];
  for (QNode* n : players) {
    ASSERT_TRUE(eventually([&] {
      return http(n->name, "GET", kPortal + "/api/games/poker/tables").body.find(table) != std::string::npos;
    }, 10s)) << n->dump();
  }

  // Nodes still running, and every one of their views equal to the first.
  std::vector<QNode*> live = players;
  auto agreed = [&](const Json& before) {
    return eventually([&] {
      auto first = publicView(state(*live.front(), table));
      if (first == publicView(before)) return false;
      for (QNode* n : live)
        if (publicView(state(*n, table)) != first) return false;
      return true;
    }, 2s);
  };
  // Plays the current hand to its end; `choose` names each action (and amount), taken on
  // the acting player's own node, and `between` may act after each one.
  auto playHand = [&](const std::function<Json(const Json& s, const Json& me)>& choose,
                      const std::function<void(const Json& s)>& between = {}) -> Json {
    for (int step = 0; step < 40; ++step) {
      auto s = state(*live.front(), table);
      const std::string phase = s.value("phase", "");
      if (phase == "showdown" || phase == "waiting") return s;
      const std::string turn = seatOf(s, s["current_player"]);
      auto body = choose(s, playerOf(s, turn));
      body["table_id"] = table;
      auto r = post(*byPeer.at(turn), "/api/games/poker/action", body);
      EXPECT_EQ(r["success"], true) << r.dump() << "\n" << s.dump();
      if (!agreed(s)) {
        std::string views;
        for (QNode* n : live) views += n->name + ": " + publicView(state(*n, table)).dump() + "\n";
        static bool dumped = false;
        ADD_FAILURE() << "views differ after " << body.dump() << " by " << byPeer.at(turn)->name << "\n" << views
                      << (dumped ? std::string() : boot.dump());
        dumped = true;
      }
      if (between) between(state(*live.front(), table));
    }
    ADD_FAILURE() << "the hand did not end";
    return state(*live.front(), table);
  };
  auto checkOrCall = [](const Json& s, const Json& me) -> Json {
    const auto owed = s["current_bet"].get<std::int64_t>() - me["current_bet"].get<std::int64_t>();
    return Json{{"action", owed > 0 ? "call" : "check"}};
  };
  // Whether every live player holds cards in the hand now running (one seated during a
  // hand sits with no cards until the next).
  auto allDealt = [&] {
    for (QNode* n : live)
      if (!playerOf(state(*n, table), n->peerId).contains("hole_cards")) return false;
    return true;
  };
  // Waits for a hand after `after` dealt to `count` players, playing out by checks and
  // calls any hand dealt to fewer (a player who sits down during a hand waits for the next).
  auto fullHand = [&](std::int64_t after, std::size_t count) {
    Json s;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < until) {
      s = state(*live.front(), table);
      const std::string phase = s.value("phase", "");
      const auto hand = s.value("hand_number", std::int64_t{0});
      const bool full = s["players"].size() == count && allDealt();
      if (phase == "pre-flop" && hand > after && full) return s;
      if (phase != "" && phase != "waiting" && phase != "showdown" && (hand <= after || !full)) {
        (void)playHand(checkOrCall);
        continue;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no hand dealt to " << count << " players: " << s.dump();
    return s;
  };
  auto handOf = [](const Json& s) { return s.value("hand_number", std::int64_t{0}); };

  // Joins: the first free seat for p1, unequal buy-ins, p4 with the middle one (1100). The
  // game starts with the second; the others are dealt in from the next hand.
  ASSERT_EQ(post(p1, "/api/games/poker/join", {{"table_id", table}, {"seat_index", -1}, {"buy_in", 200}})["success"],
            true);
  ASSERT_EQ(post(p2, "/api/games/poker/join", {{"table_id", table}, {"seat_index", 2}, {"buy_in", 600}})["success"],
            true);
  ASSERT_EQ(post(p3, "/api/games/poker/join", {{"table_id", table}, {"seat_index", 4}, {"buy_in", 1000}})["success"],
            true);
  ASSERT_EQ(post(p4, "/api/games/poker/join", {{"table_id", table}, {"seat_index", 6}})["success"], true);
  std::int64_t expected = 200 + 600 + 1000 + 1100;  // chips on the table whenever no hand is running
  auto first = fullHand(0, 4);
  ASSERT_EQ(first["players"].size(), 4u) << first.dump();
  for (QNode* n : players) {
    auto view = state(*n, table);
    for (const auto& p : view["players"])
      EXPECT_EQ(p.contains("hole_cards"), p["peer_id"] == n->peerId) << n->name << p.dump();
  }

  // p4 leaves while it is not its turn (its bets stay in the pot; it takes its stack); p1
  // and p2 go all-in when their turn comes (p1 may hold less than 200 by now), p3 calls and
  // checks down: a main pot for three and a side pot p1 cannot win.
  if (seatOf(first, first["current_player"]) == p4.peerId) {
    auto r = post(p4, "/api/games/poker/action", {{"table_id", table}, {"action", "call"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_TRUE(agreed(first));
  }
  const std::int64_t taken = playerOf(state(p1, table), p4.peerId)["chips"].get<std::int64_t>();
  ASSERT_EQ(post(p4, "/api/games/poker/leave", {{"table_id", table}})["success"], true);
  expected -= taken;
  live = {&p1, &p2, &p3};
  ASSERT_TRUE(eventually([&] { return playerOf(state(p1, table), p4.peerId).is_null(); }, 5s))
      << state(p1, table).dump();
  auto end1 = playHand([&](const Json& s, const Json& me) -> Json {
    if (me["peer_id"] != p3.peerId && me["chips"].get<std::int64_t>() > 0) return Json{{"action", "all-in"}};
    return checkOrCall(s, me);
  });
  ASSERT_EQ(end1["phase"], "showdown") << end1.dump();
  EXPECT_EQ(chipsOnTable(end1), expected) << end1.dump();
  bool side = false;
  for (const auto& w : end1["winners"]) side = side || w["pot_type"] == "side";
  EXPECT_TRUE(side) << end1.dump();
  for (QNode* n : live) EXPECT_EQ(publicView(state(*n, table)), publicView(end1)) << n->name;
  // p4 watches now: the view every onlooker is sent shows nobody's cards.
  Json watched;
  EXPECT_TRUE(eventually([&] {
    watched = state(p4, table);
    return handOf(watched) >= handOf(end1);
  }, 5s)) << watched.dump();
  for (const auto& p : watched["players"]) EXPECT_FALSE(p.contains("hole_cards")) << p.dump();

  // Back to four: p4 sits down again and whoever went bust buys in again (its node still
  // shows its empty seat, so the join answers "reconnect" and asks the authority again).
  live = players;
  for (QNode* n : players) {
    auto mine = playerOf(end1, n->peerId);
    if (!mine.is_null() && mine["chips"].get<std::int64_t>() > 0) continue;
    // The authority empties a bust seat when it deals the next hand.
    if (!mine.is_null()) {
      ASSERT_TRUE(boot.waitLine("[GAMES] Removed busted player " + n->peerId.substr(0, 16), 10s)) << boot.dump();
    }
    ASSERT_TRUE(eventually([&] {
      return post(*n, "/api/games/poker/join", {{"table_id", table}, {"seat_index", -1}, {"buy_in", 300}})["success"] ==
             true;
    }, 8s)) << n->name << state(p1, table).dump();
    expected += 300;
  }

  // The node of the player at turn dies. It is not folded before 30 s from the turn's
  // start, it is on every live view by 32 s, and play goes on.
  auto dealt = fullHand(handOf(end1), 4);
  const std::string deadPeer = seatOf(dealt, dealt["current_player"]);
  QNode* dead = byPeer.at(deadPeer);
  dead->proc->kill();
  std::erase(live, dead);
  const auto turnStart = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(dealt["turn_start_time"].get<std::int64_t>()));
  auto foldedOn = [&](const QNode& n) {
    auto v = state(n, table);
    if (v["hand_number"] != dealt["hand_number"]) return true;  // folded, and the next hand dealt
    return playerOf(v, deadPeer)["status"] == "folded";
  };
  std::this_thread::sleep_until(turnStart + 29s);
  for (QNode* n : live) EXPECT_FALSE(foldedOn(*n)) << "folded before 30 s on " << n->name;
  EXPECT_TRUE(eventually([&] {
    for (QNode* n : live)
      if (!foldedOn(*n)) return false;
    return true;
  }, 4s)) << state(*live.front(), table).dump();
  EXPECT_LT(std::chrono::system_clock::now(), turnStart + 33s);
  auto after = state(*live.front(), table);
  if (after["hand_number"] == dealt["hand_number"]) {
    EXPECT_NE(seatOf(after, after["current_player"]), deadPeer);
    auto end2 = playHand(checkOrCall);
    EXPECT_EQ(end2["phase"], "showdown") << end2.dump();
    EXPECT_EQ(chipsOnTable(end2), expected) << end2.dump();
  }

  // The authority restarts on its data folder: the table is listed again, empty and
  // waiting; the live players sit down again by route and play a hand.
  boot.proc->kill();
  boot.start();
  ASSERT_TRUE(boot.waitLine("[GAMES] Restored poker table: four (" + table + ") admin_created=false")) << boot.dump();
  // A join goes to the peers a node is connected to: wait for each one's reconnection.
  for (QNode* n : live)
    ASSERT_TRUE(boot.waitLine("[PEER REGISTRY] Registered peer " + n->peerId.substr(0, 16), 30s)) << boot.dump();
  for (QNode* n : live) {
    ASSERT_TRUE(eventually([&] {
      // The node still shows its old seat ("reconnect"); the authority seats it again.
      return post(*n, "/api/games/poker/join", {{"table_id", table}, {"seat_index", -1}, {"buy_in", 400}})["success"] ==
             true;
    }, 20s)) << n->name << "\n" << n->dump() << "\n" << boot.dump();
  }
  expected = 400 * static_cast<std::int64_t>(live.size());
  auto again = fullHand(-1, live.size());
  auto end3 = playHand(checkOrCall);
  EXPECT_EQ(end3["phase"], "showdown") << end3.dump();
  EXPECT_EQ(chipsOnTable(end3), expected) << end3.dump();
  (void)again;

  for (QNode* n : live) n->proc->stop();
  boot.proc->stop();
  dns.stop();
}
