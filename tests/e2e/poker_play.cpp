// Poker over the network: a bootnode that the DNS record lists plays the table's game, two
// player nodes play a hand through their own routes, and a bare test peer sends what no
// honest node sends. Every receiver refuses the forgeries; log lines tell.
#include <cstdlib>

#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "poker_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

using namespace poker_e2e;

std::string message(const std::string& type, const std::string& table, const std::string& player,
                    const std::string& payload = "") {
  std::string m = "{\"type\":\"" + type + "\",\"table_id\":\"" + table + "\",\"player_id\":\"" + player +
                  "\",\"timestamp\":1";
  if (!payload.empty()) m += ",\"payload\":" + payload;
  return m + "}\n";
}

Json push(const std::string& peer, const std::string& payload) {
  return Json{{"op", "push"}, {"peer", peer}, {"protocol", kPoker}, {"payload", payload}};
}

}  // namespace

TEST(PokerPlay, BootnodeAuthorityPlaysAHandAndRefusesForgeries) {
  Net net;
  auto scratch = scratch_dir("poker_play");
  QNode boot = makeQNode(net, scratch, "boot", 0x21, 1, 2, true);
  QNode p1 = makeQNode(net, scratch, "p1", 0x22, 1, 11);
  QNode p2 = makeQNode(net, scratch, "p2", 0x23, 1, 12);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string forger = identity(0x2F).first;

  // The DNS record that fills every node's bootnode pool.
  BootRecord dns({boot.addr()});
  ASSERT_TRUE(dns.ready());

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  p1.start(boot.addr());
  p2.start(boot.addr());
  for (QNode* n : {&p1, &p2}) {
    ASSERT_TRUE(n->waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS")) << n->dump();
    ASSERT_TRUE(n->waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers", 30s)) << n->dump();
  }

  // Creation: every node records the bootnode as the authority.
  auto created = post(p1, "/api/games/poker/create", {{"name", "e2e"}, {"min_buy_in", 200}, {"max_buy_in", 2000}});
  ASSERT_EQ(created["success"], true) << created.dump();
  const std::string table = created["table_id"];
  ASSERT_TRUE(boot.waitLine("[POKER P2P] Created table " + table + " with authority " + boot.peerId, 10s))
      << boot.dump();
  // p2 hears of it from the broadcast when connected to p1, or else from the bootnode's
  // list, which the tables route asks for.
  ASSERT_TRUE(eventually([&] {
    return http("p2", "GET", kPortal + "/api/games/poker/tables").body.find(table) != std::string::npos;
  }, 10s)) << p2.dump();
  EXPECT_TRUE(p2.count("[POKER P2P] Created table " + table + " with authority " + boot.peerId) == 1 ||
              p2.count("[POKER P2P] Imported table e2e (" + table + ")") == 1)
      << p2.dump();

  // Bad bodies and an unknown table.
  EXPECT_EQ(post(p1, "/api/games/poker/join", Json::array())["error"], "Invalid request body");
  EXPECT_EQ(post(p1, "/api/games/poker/action", {{"table_id", 5}})["error"], "Invalid request body");
  EXPECT_EQ(post(p1, "/api/games/poker/join", {{"table_id", "nope"}})["error"], "Table not found");
  EXPECT_EQ(http("p1", "GET", kPortal + "/api/games/poker/state?table_id=nope").status, 404);
  EXPECT_EQ(http("p1", "GET", kPortal + "/api/games/poker/events").status, 400);
  EXPECT_EQ(http("p1", "POST", kPortal + "/api/admin/games/poker/delete", "not json").status, 403);

  // Joins: the first free seat with 500 chips, and seat 3 with the middle buy-in (1100).
  ASSERT_EQ(post(p1, "/api/games/poker/join", {{"table_id", table}, {"seat_index", -1}, {"buy_in", 500}})["success"],
            true);
  ASSERT_EQ(post(p2, "/api/games/poker/join", {{"table_id", table}, {"seat_index", 3}})["success"], true);
  const std::int64_t total = 500 + 1100;
  ASSERT_TRUE(eventually([&] {
    auto a = state(p1, table), b = state(p2, table);
    return a.value("phase", "") == "pre-flop" && publicView(a) == publicView(b) && a["players"].size() == 2;
  }, 10s)) << state(p1, table).dump() << "\n" << boot.dump();

  // Hole cards: each player's own entry only.
  for (QNode* n : {&p1, &p2}) {
    auto view = state(*n, table);
    for (const auto& p : view["players"])
      EXPECT_EQ(p.contains("hole_cards"), p["peer_id"] == n->peerId) << n->name << p.dump();
  }

  // The event stream: the opening state, no cross-origin header.
  auto events = run({"ip", "netns", "exec", "p1", "curl", "-s", "-i", "-N", "--max-time", "3",
                     kPortal + "/api/games/poker/events?table_id=" + table}, 10s);
  EXPECT_NE(events.out.find("event: state\ndata: {\"table_id\":\"" + table), std::string::npos) << events.out;
  EXPECT_EQ(events.out.find("Access-Control-Allow-Origin"), std::string::npos);

  // An action out of turn changes nothing.
  auto s0 = state(p1, table);
  QNode* waiting = seatOf(s0, s0["current_player"]) == p1.peerId ? &p2 : &p1;
  EXPECT_EQ(post(*waiting, "/api/games/poker/action", {{"table_id", table}, {"action", "check"}})["pending"], true);
  ASSERT_TRUE(boot.waitLine("[POKER P2P] Error processing action: not your turn", 5s)) << boot.dump();
  EXPECT_EQ(publicView(state(p1, table)), publicView(s0));

  // Play the hand out by calls and checks, each on the acting player's own node; after
  // every action both views agree within 2 s.
  for (int step = 0; step < 12; ++step) {
    auto s = state(p1, table);
    if (s["phase"] == "showdown") break;
    std::string turn = seatOf(s, s["current_player"]);
    QNode* actor = turn == p1.peerId ? &p1 : &p2;
    std::int64_t owed = 0;
    for (const auto& p : s["players"])
      if (p["peer_id"] == turn) owed = s["current_bet"].get<std::int64_t>() - p["current_bet"].get<std::int64_t>();
    auto r = post(*actor, "/api/games/poker/action", {{"table_id", table}, {"action", owed > 0 ? "call" : "check"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_TRUE(eventually([&] {
      auto a = state(p1, table), b = state(p2, table);
      return publicView(a) != publicView(s) && publicView(a) == publicView(b);
    }, 2s)) << state(p1, table).dump() << "\n" << state(p2, table).dump();
  }
  auto end = state(p1, table);
  ASSERT_EQ(end["phase"], "showdown") << end.dump();
  std::int64_t sum = 0;
  for (const auto& p : end["players"]) sum += p["chips"].get<std::int64_t>();
  EXPECT_EQ(sum, total);

  // The next hand comes 3 s after the showdown; then p2 leaves mid-hand and p1, alone,
  // takes every chip.
  ASSERT_TRUE(eventually([&] { return state(p1, table)["hand_number"] == 2; }, 8s));
  std::int64_t taken = 0;  // the leaver takes its stack; its bets stay in the pot
  {
    auto before = state(p1, table);
    for (const auto& p : before["players"])
      if (p["peer_id"] == p2.peerId) taken = p["chips"].get<std::int64_t>();
  }
  ASSERT_EQ(post(p2, "/api/games/poker/leave", {{"table_id", table}})["success"], true);
  ASSERT_TRUE(eventually([&] {
    auto s = state(p1, table);
    return s["players"].size() == 1 && s["players"][0]["chips"] == total - taken && s["phase"] == "waiting";
  }, 5s)) << state(p1, table).dump();

  // Forgeries from a bare peer: none is taken.
  std::vector<Json> script{Json{{"op", "connect"}, {"addr", boot.addr()}}, Json{{"op", "connect"}, {"addr", p2.addr()}}};
  script.push_back(push(boot.peerId, message("request_action", table, p1.peerId, "{\"action\":\"fold\"}")));
  script.push_back(push(p2.peerId, message("game_state", table, forger, "{\"table_id\":\"" + table + "\",\"phase\":\"river\"}")));
  script.push_back(push(boot.peerId, message("create_table", "forged-1", forger,
                                             "{\"name\":\"f\",\"authority_id\":\"" + p2.peerId + "\",\"admin_created\":true}")));
  script.push_back(push(boot.peerId, message("delete_table", table, forger)));
  script.push_back(push(boot.peerId, message("bootnode_sync", table, forger, "{\"table_id\":\"" + table + "\"}")));
  script.push_back(push(p2.peerId, message("tables_list", "", forger, "{\"tables\":[{\"table_id\":\"forged-2\"}]}")));
  script.push_back(push(boot.peerId, message("join_table", table, forger, "{\"seat_index\":9,\"buy_in\":500}")));
  script.push_back(push(boot.peerId, message("join_table", table, forger, "{\"seat_index\":5,\"buy_in\":5}")));
  script.push_back(push(boot.peerId, message("ping", table, forger)));
  script.push_back(push(boot.peerId, "{\"type\": [1,\n"));
  script.push_back(push(boot.peerId, "{\"type\":\"ping\"}"));
  script.push_back(Json{{"op", "endless"}, {"peer", boot.peerId}, {"protocol", kPoker}, {"prefix", "{\"type\":\""},
                        {"bytes", 3 << 20}});
  auto answers = runTestpeer("tp", 0x2F, scratch, script, 90s);
  ASSERT_EQ(answers.size(), script.size());
  EXPECT_LT(answers.back()["sent"].get<int>(), 3 << 20) << answers.back().dump();

  EXPECT_TRUE(boot.waitLine("[POKER P2P] Dropping message whose player_id is not the sender", 5s));
  EXPECT_TRUE(p2.waitLine("[POKER P2P] Ignoring game state for " + table + " from non-authority", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Created table forged-1 with authority " + boot.peerId + ", admin_created=false", 5s))
      << boot.dump();
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Ignoring table deletion from non-admin", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER BOOTNODE SYNC] Ignoring sync from non-bootnode", 5s));
  EXPECT_TRUE(p2.waitLine("[POKER P2P] Ignoring tables list from non-bootnode", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Error joining table (seat 9 may be occupied): invalid seat index: 9", 5s));
  EXPECT_TRUE(boot.waitLine("buy-in must be between 200 and 2000", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Unknown message type: ping", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Error unmarshaling message: ", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Error reading message: unexpected EOF", 5s));
  EXPECT_TRUE(boot.waitLine("[POKER P2P] Error reading message: poker message exceeds 1048576 bytes", 5s));
  auto after = state(p1, table);
  EXPECT_EQ(after["players"].size(), 1u) << after.dump();
  EXPECT_EQ(boot.count("Marked table forged-1 as admin-created"), 0);

  // A player who never acts is folded once 30 s of its turn have passed, not before.
  ASSERT_EQ(post(p2, "/api/games/poker/join", {{"table_id", table}, {"seat_index", -1}, {"buy_in", 500}})["success"],
            true);
  Json dealt;
  ASSERT_TRUE(eventually([&] {
    dealt = state(p1, table);
    return dealt["phase"] == "pre-flop" && dealt.contains("turn_start_time");
  }, 10s)) << dealt.dump();
  const std::string idle = seatOf(dealt, dealt["current_player"]);
  const auto turnStart = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(dealt["turn_start_time"].get<std::int64_t>()));
  auto foldedOn = [&](const QNode& n) {
    auto v = state(n, table);
    if (v["hand_number"] != dealt["hand_number"]) return true;  // folded, and the next hand dealt
    for (const auto& p : v["players"])
      if (p["peer_id"] == idle) return p["status"] == "folded";
    return false;
  };
  std::this_thread::sleep_until(turnStart + 29s);
  EXPECT_FALSE(foldedOn(p1) || foldedOn(p2)) << "folded before 30 s";
  EXPECT_TRUE(eventually([&] { return foldedOn(p1) && foldedOn(p2); }, 4s)) << state(p1, table).dump();
  EXPECT_LT(std::chrono::system_clock::now(), turnStart + 33s);
  EXPECT_TRUE(boot.waitLine("[POKER] Turn timeout for player " + idle + " on table " + table, 1s));

  // A bare peer takes a seat and listens: the snapshots it receives carry no other
  // player's hole cards.
  auto heard = runTestpeer("tp", 0x2F, scratch,
                           {Json{{"op", "connect"}, {"addr", boot.addr()}}, Json{{"op", "listen"}, {"protocol", kPoker}},
                            push(boot.peerId, message("join_table", table, forger, "{\"seat_index\":5,\"buy_in\":500}")),
                            Json{{"op", "sleep"}, {"ms", 3000}}},
                           30s);
  int snapshots = 0;
  bool seated = false;
  for (const auto& e : heard) {
    if (e.value("event", "") != "in") continue;
    auto line = quorvane::json::parse(e["text"].get<std::string>());
    ASSERT_TRUE(line) << e.dump();
    if ((*line)["type"] != "game_state") continue;
    ++snapshots;
    for (const auto& p : (*line)["payload"]["players"]) {
      if (p["peer_id"] == forger) seated = true;
      else EXPECT_FALSE(p.contains("hole_cards")) << p.dump();
    }
  }
  EXPECT_GT(snapshots, 0);
  EXPECT_TRUE(seated);

  // The authority dies: actions fail within the open deadline; its saved list always
  // parses, and restarted on its data folder it lists the table again, empty and waiting.
  boot.proc->kill();
  auto t0 = std::chrono::steady_clock::now();
  auto failed = post(p1, "/api/games/poker/action", {{"table_id", table}, {"action", "check"}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  EXPECT_TRUE(failed.value("error", "").starts_with("Failed to send action request: ")) << failed.dump();
  auto saved = readJson(boot.data() / "games" / "poker_tables.json");
  ASSERT_TRUE(saved["poker_tables"].is_array()) << saved.dump();
  bool listed = false;
  for (const auto& t : saved["poker_tables"])
    if (t["id"] == table) listed = t["authority_id"] == boot.peerId && t["admin_created"] == false;
  EXPECT_TRUE(listed) << saved.dump();
  boot.start();
  EXPECT_TRUE(boot.waitLine("[GAMES] Restored poker table: e2e (" + table + ") admin_created=false")) << boot.dump();
  // The players come back to the new process, and register with it again even when their
  // connection was up again before their bootnode monitor's next look.
  for (QNode* n : {&p1, &p2})
    EXPECT_TRUE(boot.waitLine("[PEER REGISTRY] Registered peer " + n->peerId.substr(0, 16), 30s)) << n->dump();

  for (QNode* n : {&p1, &p2, &boot}) n->proc->stop();
  dns.stop();
}
