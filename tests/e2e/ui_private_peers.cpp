// Private-peers mode across real nodes: bootnode K, node A (the one switched), listed
// peer B and stranger C (both console nodes, so they can dial A on demand), and the test
// peer T in B's namespace (same IP as B, another identity).
//
// One run walks the mode through its states: switched on by the route (K and C dropped,
// B dialled, C refused), off again (K redialled, registered with, fetched from), on by
// editing the files (every unlisted connection, outbound too, closed within 3 s, B kept),
// and an IP-only entry (B admitted by IP and recorded by ID, then T from that IP refused).

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
namespace json = quorvane::json;

namespace {

const std::string kApi = "http://127.0.0.1:8080/api/private-peers";

json::Json getJson(const std::string& host, const std::string& url) {
  auto v = json::parse(http(host, "GET", url).body);
  return v ? *v : json::Json();
}

json::Json postJson(const std::string& host, const std::string& url, const std::string& body) {
  auto v = json::parse(http(host, "POST", url, body).body);
  return v ? *v : json::Json();
}

}  // namespace

TEST(UiPrivatePeers, SwitchingEnforcingAndIpOnlyEntries) {
  Net net;
  auto scratch = scratch_dir("ui_private_peers");
  QNode k = makeQNode(net, scratch, "k", 0x02, 1, 2, true);
  QNode a = makeQNode(net, scratch, "a", 0x41, 1, 11);
  QNode b = makeQNode(net, scratch, "b", 0x42, 1, 12);
  QNode c = makeQNode(net, scratch, "c", 0x43, 1, 13);
  const std::string tId = identity(0x44).first;

  k.start();
  ASSERT_TRUE(k.waitLine("[ADMIN] Bootnode started successfully")) << k.dump();
  a.start(k.addr());
  b.start(k.addr(), true);
  c.start(k.addr(), true);
  for (QNode* n : {&a, &b, &c})
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n->dump();
  ASSERT_TRUE(eventually([&] { return http("a", "GET", kApi).status == 200; }, 20s));

  // Before any change: off, no list; a body that does not decode is refused.
  EXPECT_EQ(getJson("a", kApi),
            (json::Json{{"success", true}, {"enabled", false}, {"peers", nullptr}, {"tunEnabled", false}}));
  auto bad = postJson("a", kApi, "{\"enabled\": tru");
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad.value("error", "").starts_with("invalid request: ")) << bad;

  // C holds a connection to A; switching on drops it and K, then dials B.
  c.command("connectpeer " + a.addr());
  ASSERT_TRUE(c.waitLine("Successfully connected to peer", 30s)) << c.dump();
  std::string list = json::compact(json::Json{{"address", b.addr()}, {"domain", nullptr}});
  auto on = postJson("a", kApi, R"({"enabled":true,"tunEnabled":false,"peers":[)" + list + "]}");
  ASSERT_EQ(on, (json::Json{{"success", true}})) << a.dump();
  EXPECT_TRUE(a.waitLine("[PRIVATE PEERS] Disconnected from bootnode " + shortId(k.peerId), 5s)) << a.dump();
  EXPECT_TRUE(a.waitLine("[PRIVATE PEERS] Connected to " + b.addr(), 5s)) << a.dump();
  EXPECT_TRUE(a.waitLine("[PRIVATE PEERS ENFORCE] ✓ Peer " + shortId(b.peerId) + "... is ALLOWED", 5s)) << a.dump();
  EXPECT_EQ((*json::parse(readFile(a.data() / "settings.json")))["privatePeersEnabled"], true);

  c.command("connectpeer " + a.addr());
  EXPECT_TRUE(a.waitLine("[CONNECTION GATER] ✗ Rejected incoming connection from unauthorized peer: " +
                             shortId(c.peerId) + "...",
                         30s))
      << a.dump();

  // Off again: everyone dropped, the start-up bootnode redialled, registered with and fetched from.
  int registeredBefore = k.count("[PEER REGISTRY] Registered peer " + shortId(a.peerId));
  auto off = postJson("a", kApi, R"({"enabled":false,"tunEnabled":false,"peers":[)" + list + "]}");
  ASSERT_EQ(off, (json::Json{{"success", true}}));
  EXPECT_TRUE(a.waitLine("[PRIVATE PEERS] Switching back to normal mode...", 5s));
  EXPECT_TRUE(a.waitLine("[BOOTSTRAP] Reconnected to " + k.addr(), 10s)) << a.dump();
  EXPECT_TRUE(eventually(
      [&] { return k.count("[PEER REGISTRY] Registered peer " + shortId(a.peerId)) > registeredBefore; }, 10s))
      << k.dump();

  // On by hand: A's outbound connection to K and C's inbound one close within 3 s; B stays.
  b.command("connectpeer " + a.addr());
  c.command("connectpeer " + a.addr());
  ASSERT_TRUE(eventually([&] { return c.count("Successfully connected to peer") >= 2; }, 30s)) << c.dump();
  ASSERT_TRUE(eventually([&] { return b.count("Successfully connected to peer") >= 1; }, 30s)) << b.dump();
  const std::string dropK = "[PRIVATE PEERS ENFORCE] ✗ Peer " + shortId(k.peerId) + "... is NOT in allowed list";
  const std::string dropC = "[PRIVATE PEERS ENFORCE] ✗ Peer " + shortId(c.peerId) + "... is NOT in allowed list";
  const std::string keepB = "[PRIVATE PEERS ENFORCE] ✓ Peer " + shortId(b.peerId) + "... is ALLOWED";
  int keptBefore = a.count(keepB), droppedK = a.count(dropK), droppedC = a.count(dropC);
  writeFile(a.data() / "private_peers.json", "{\"peers\": [\"" + b.addr() + "\"]}");
  writeFile(a.data() / "settings.json", R"({"privatePeersEnabled": true, "tunEnabled": false})");
  auto editedAt = Clock::now();
  EXPECT_TRUE(eventually([&] { return a.count(dropK) > droppedK && a.count(dropC) > droppedC; }, 3s)) << a.dump();
  EXPECT_LT(Clock::now() - editedAt, 3500ms);
  EXPECT_TRUE(eventually([&] { return a.count(keepB) > keptBefore + 1; }, 5s)) << a.dump();

  // An IP-only entry for B's address: B (dropped, as it is no longer listed by ID) comes
  // back in by IP and its ID is written into the entry; T from the same IP is refused.
  const std::string dropB = "[PRIVATE PEERS ENFORCE] ✗ Peer " + shortId(b.peerId) + "... is NOT in allowed list";
  int droppedB = a.count(dropB);
  writeFile(a.data() / "private_peers.json", "{\"peers\": [{\"address\": \"" + b.ip + "\", \"domain\": null}]}");
  EXPECT_TRUE(eventually([&] { return a.count(dropB) > droppedB; }, 5s)) << a.dump();
  b.command("connectpeer " + a.addr());
  EXPECT_TRUE(a.waitLine("[CONNECTION GATER] ✓ Accepted incoming connection from allowed IP " + b.ip +
                             " (peer: " + shortId(b.peerId) + "...)",
                         30s))
      << a.dump();
  const std::string enriched = "/ip4/" + b.ip + "/tcp/54545/p2p/" + b.peerId;
  EXPECT_TRUE(eventually(
      [&] { return readJson(a.data() / "private_peers.json")["peers"][0]["address"] == enriched; }, 5s))
      << readFile(a.data() / "private_peers.json");
  EXPECT_EQ(readJson(a.data() / "private_peers.json")["peers"][0]["domain"], nullptr);
  runTestpeer("b", 0x44, scratch, {json::Json{{"op", "connect"}, {"addr", a.addr()}}});
  EXPECT_TRUE(a.waitLine("[CONNECTION GATER] ✗ Rejected incoming connection from unauthorized peer: " +
                             shortId(tId) + "...",
                         10s))
      << a.dump();

  // No list at all: the gater admits everyone, the loop still drops everyone (B too).
  const std::string rejectT = "[CONNECTION GATER] ✗ Rejected incoming connection from unauthorized peer: " + shortId(tId);
  int rejectedT = a.count(rejectT);
  droppedB = a.count(dropB);
  fs::remove(a.data() / "private_peers.json");
  EXPECT_TRUE(a.waitLine("[PRIVATE PEERS ENFORCE] ✗ Failed to get peers list. Type: <nil>, Value: <nil>", 5s))
      << a.dump();
  EXPECT_TRUE(eventually([&] { return a.count(dropB) > droppedB; }, 5s)) << a.dump();
  auto admitted = runTestpeer("b", 0x44, scratch, {json::Json{{"op", "connect"}, {"addr", a.addr()}}});
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0]["ok"], true) << admitted[0];
  EXPECT_EQ(a.count(rejectT), rejectedT);
}
