// Three players play poker in their own apps, in Chromium against real nodes: a bootnode
// that the DNS record lists holds the table; the users of nodes A, B and C each drive the
// Games screen in a browser inside their own node's namespace. A creates a table, B and C
// join it from the lobby at once with their own buy-ins (the authority seats both, even
// when both nodes name the same free seat), and all three play by clicking until a
// hand dealt to the three of them reaches its showdown (with a raise and a minimum
// re-raise on its flop). Every app shows that showdown with its winners, and stacks that
// add up to the chips brought; they match what each node's state route told meanwhile.
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "browser_support.h"
#include "poker_support.h"

using namespace bootnet_e2e;
using namespace poker_e2e;

namespace {

const std::string kTable = "journey";
// A's buy-in is the table's middle one: the lobby creates blinds 10/20 with buy-ins from
// 400 to 2000.
const std::int64_t kBuyInA = 1200, kBuyInB = 500, kBuyInC = 800;

/// The seat index from an app's seat label "Seat <n>: <name>", or -1.
int seatOfLabel(const std::string& label) {
  if (!label.starts_with("Seat ")) return -1;
  try {
    return std::stoi(label.substr(5)) - 1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

TEST(BrowserPokerJourney, ThreePlayersPlayAHandToShowdownInTheirApps) {
  if (auto missing = browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!fs::exists(fs::path(QUORVANE_SOURCE_DIR) / "web" / "package.json")) GTEST_SKIP() << "no web app in this tree";
  Net net;
  auto scratch = scratch_dir("browser_poker_journey");
  QNode boot = makeQNode(net, scratch, "boot", 0x51, 1, 2, true);
  QNode a = makeQNode(net, scratch, "pa", 0x52, 1, 11);
  QNode b = makeQNode(net, scratch, "pb", 0x53, 1, 12);
  QNode c = makeQNode(net, scratch, "pc", 0x54, 1, 13);
  std::vector<QNode*> players{&a, &b, &c};

  BootRecord dns({boot.addr()});
  ASSERT_TRUE(dns.ready());
  boot.start();

  // The browsers start while the nodes come up, and wait for the harness's "nodes-ready".
  const fs::path sync = scratch / "meet";
  fs::create_directories(sync);
  auto sideOf = [&](const std::string& role, std::int64_t buyIn) {
    return Json{{"role", role}, {"table", kTable}, {"buyIn", buyIn}, {"sync", sync.string()}};
  };
  BrowserScript userA("pa", "poker_journey.mjs", sideOf("a", kBuyInA), scratch);
  BrowserScript userB("pb", "poker_journey.mjs", sideOf("b", kBuyInB), scratch);
  BrowserScript userC("pc", "poker_journey.mjs", sideOf("c", kBuyInC), scratch);
  std::vector<BrowserScript*> users{&userA, &userB, &userC};
  auto dump = [&] {
    std::string out;
    for (BrowserScript* u : users) out += u->dump();
    for (QNode* n : {&boot, &a, &b, &c}) out += n->dump();
    return out;
  };

  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully", 60s)) << boot.dump();
  for (QNode* n : players) n->start(boot.addr());
  for (QNode* n : players) {
    ASSERT_TRUE(n->waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers", 30s)) << n->dump();
  }
  std::ofstream(sync / "nodes-ready").close();

  ASSERT_TRUE(userA.waitEvent("step", 90s, ",\"step\":\"created\"")) << dump();
  std::string table;
  ASSERT_TRUE(eventually([&] {
    auto list = quorvane::json::parse(http("pa", "GET", kPortal + "/api/games/poker/tables").body);
    if (list && list->is_array())
      for (const auto& t : *list)
        if (t.value("name", "") == kTable) table = t.value("table_id", "");
    return !table.empty();
  }, 10s)) << dump();
  ASSERT_TRUE(boot.waitLine("[POKER P2P] Created table " + table + " with authority " + boot.peerId, 10s)) << dump();

  // Every showdown each node's state route shows while the apps play, by hand.
  std::map<std::string, std::map<std::int64_t, Json>> showdowns;
  std::map<BrowserScript*, Json> shown;
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (shown.size() < users.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no shared showdown in every app\n" << dump();
    for (BrowserScript* u : users) {
      ASSERT_FALSE(u->waitEvent("error", 0ms)) << dump();
      if (!shown.contains(u))
        if (auto s = u->waitEvent("showdown", 0ms)) shown[u] = *s;
    }
    for (QNode* n : players) {
      auto s = state(*n, table);
      if (s.value("phase", "") == "showdown") showdowns[n->name][s.value("hand_number", std::int64_t{0})] = s;
    }
    std::this_thread::sleep_for(50ms);
  }

  const std::int64_t brought = kBuyInA + kBuyInB + kBuyInC;
  const std::int64_t hand = shown[&userA]["hand"].get<std::int64_t>();
  ASSERT_GE(hand, 1);
  std::map<int, std::int64_t> firstStacks;
  int raises = 0;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Json& v = shown[users[i]];
    const QNode& n = *players[i];
    SCOPED_TRACE(n.name + " shows " + v.dump());
    EXPECT_EQ(v["hand"], hand);
    EXPECT_EQ(v["phase"], "showdown");
    EXPECT_FALSE(v["winners"].empty());
    EXPECT_EQ(v["board"].size(), 5u);
    ASSERT_EQ(v["seats"].size(), 3u);
    std::int64_t sum = 0;
    std::map<int, std::int64_t> stacks;
    for (const auto& seat : v["seats"]) {
      const std::string label = seat["label"];
      stacks[seatOfLabel(label)] = seat["stack"].get<std::int64_t>();
      sum += seat["stack"].get<std::int64_t>();
      // Only the viewer's own cards are shown.
      int faces = 0;
      for (const auto& card : seat["cards"]) faces += card != "hidden card";
      EXPECT_EQ(faces, label.ends_with(": You") ? 2 : 0) << label;
    }
    EXPECT_EQ(sum, brought);
    EXPECT_EQ(v["total"], brought) << "the app's chips on the table";
    // The chips on the table, as the app showed them on every street of the hand.
    EXPECT_FALSE(v["totals"].empty());
    for (const auto& t : v["totals"]) EXPECT_EQ(t["total"], brought) << t.dump();
    if (i == 0) firstStacks = stacks;
    else EXPECT_EQ(stacks, firstStacks) << "the apps disagree on the stacks";

    // The node's own state route at that showdown: the same stacks, the same winners.
    ASSERT_TRUE(showdowns[n.name].contains(hand)) << "the state route never showed hand " << hand;
    const Json& s = showdowns[n.name][hand];
    EXPECT_EQ(chipsOnTable(s), brought) << s.dump();
    for (const auto& p : s["players"])
      EXPECT_EQ(stacks[p["seat_index"].get<int>()], p["chips"].get<std::int64_t>()) << p.dump();
    EXPECT_EQ(s["winners"].size(), v["winners"].size()) << s.dump();

    for (const auto& m : v["moves"]) raises += m.value("action", "") == "raise";
  }
  EXPECT_EQ(raises, 2) << "the flop's raise and re-raise";
}
