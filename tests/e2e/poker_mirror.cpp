// Two bootnodes in the DNS record: every node picks the same one as a new table's
// authority, and the authority mirrors each snapshot to the other bootnode.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

TEST(PokerMirror, EveryNodeAgreesOnTheAuthorityAndTheOtherBootnodeMirrors) {
  Net net;
  auto scratch = scratch_dir("poker_mirror");
  QNode b1 = makeQNode(net, scratch, "b1", 0x31, 1, 2, true);
  QNode b2 = makeQNode(net, scratch, "b2", 0x32, 1, 3, true);
  QNode p1 = makeQNode(net, scratch, "p1", 0x33, 1, 11);
  Proc dns("dnsmasq", "", dnsRecordArgs("198.18.1.1", 5353, {b1.addr(), b2.addr()}));
  ::setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  ::setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  ASSERT_TRUE(eventually([] {
    auto out = run({"dig", "@198.18.1.1", "-p", "5353", "_dnsaddr.boot.test", "TXT", "+short"}, 3s).out;
    return std::count(out.begin(), out.end(), '\n') >= 2;
  }, 10s));

  // b2 starts once b1 listens, so its bootstrap connects the two bootnodes. Started
  // together, each could fail to reach the other and then stay in libp2p's dial back-off
  // for a few seconds, and a mirror copy sent then is skipped, as the sync means it to be.
  b1.start();
  ASSERT_TRUE(b1.waitLine("[ADMIN] Bootnode started successfully")) << b1.dump();
  b2.start(b1.addr());
  ASSERT_TRUE(b2.waitLine("[ADMIN] Bootnode started successfully")) << b2.dump();
  ASSERT_TRUE(b2.waitLine("[BOOTSTRAP] Connected to " + b1.addr())) << b2.dump();
  p1.start();  // finds both bootnodes through the DNS record
  ASSERT_TRUE(p1.waitLine("[BOOTNODE POOL] Discovered 2 bootnodes from DNS")) << p1.dump();
  ASSERT_TRUE(p1.waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers", 30s)) << p1.dump();
  ASSERT_TRUE(eventually([&] { return p1.count("[POKER P2P]") == 0; }, 1s));

  auto a = http("p1", "POST", "http://127.0.0.1:8080/api/games/poker/create", "{\"name\":\"m\"}");
  auto created = quorvane::json::parse(a.body).value();
  ASSERT_EQ(created["success"], true) << a.body;
  const std::string table = created["table_id"];

  // Both bootnodes record one and the same authority, a member of the pool.
  std::string authority;
  for (QNode* b : {&b1, &b2}) {
    auto line = b->proc->wait_line("[POKER P2P] Created table " + table + " with authority ", 10s);
    ASSERT_TRUE(line) << b->dump();
    std::string who = line->substr(line->find("with authority ") + 15);
    who = who.substr(0, who.find(','));
    if (authority.empty()) authority = who;
    EXPECT_EQ(who, authority);
  }
  // FNV-1a (32 bits) of the table ID, modulo the pool size, indexes the pool sorted by ID.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : table) h = (h ^ c) * 16777619u;
  std::vector<std::string> sorted{b1.peerId, b2.peerId};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(authority, sorted[h % 2]);
  ASSERT_TRUE(authority == b1.peerId || authority == b2.peerId) << authority;
  QNode& mirror = authority == b1.peerId ? b2 : b1;

  auto j = http("p1", "POST", "http://127.0.0.1:8080/api/games/poker/join",
                "{\"table_id\":\"" + table + "\",\"seat_index\":2,\"buy_in\":500}");
  ASSERT_NE(j.body.find("\"success\":true"), std::string::npos) << j.body;
  EXPECT_TRUE(mirror.waitLine("[POKER BOOTNODE SYNC] Synced table " + table + " from bootnode (phase: waiting)", 10s))
      << mirror.dump();
  QNode& auth = authority == b1.peerId ? b1 : b2;
  EXPECT_EQ(auth.count("[POKER BOOTNODE SYNC] Synced table"), 0);

  // The authority's saved list names the table, and the periodic save rewrites it.
  const auto file = auth.data() / "games" / "poker_tables.json";
  std::string firstSave;
  ASSERT_TRUE(eventually([&] {
    auto j = readJson(file);
    if (!j.contains("saved_at")) return false;
    firstSave = j["saved_at"];
    return j["poker_tables"].size() == 1 && j["poker_tables"][0]["id"] == table &&
           j["poker_tables"][0]["authority_id"] == authority;
  }, 5s)) << readFile(file);
  EXPECT_TRUE(eventually([&] {
    auto j = readJson(file);
    return j.contains("saved_at") && j["saved_at"] != firstSave;
  }, 35s)) << readFile(file);
  EXPECT_TRUE(auth.waitLine("[GAMES] Saved 1 poker tables to disk", 1s));

  ::unsetenv("QUORVANE_DISCOVERY_DOMAIN");
  ::unsetenv("QUORVANE_DNS_RESOLVER");
  for (QNode* n : {&p1, &b2, &b1}) n->proc->stop();
  dns.stop();
}
