// A bootnode and three ordinary nodes: every node registers and fetches the registry,
// peers.json records what each node learned, and a newcomer gets the peers list while
// the earlier nodes hear of it.
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;

TEST(BootnetRegistry, NodesRegisterFetchAndLearnOfNewcomers) {
  Net net;
  auto scratch = scratch_dir("bootnet_registry");
  QNode boot = makeQNode(net, scratch, "boot", 0x01, 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", 0x11, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x12, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x13, 1, 13);

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();

  // a and b one after the other: b's fetch lists a.
  a.start(boot.addr());
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << a.dump();
  ASSERT_TRUE(a.waitLine("[PEERS GOSSIP] Received 0 peers from bootnode " + shortId(boot.peerId) + "...")) << a.dump();
  b.start(boot.addr());
  ASSERT_TRUE(b.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << b.dump();
  ASSERT_TRUE(b.waitLine("[PEER DISCOVERY] Registered peer " + shortId(a.peerId) + " (relay-only, no direct connect)"))
      << b.dump();
  EXPECT_TRUE(a.waitLine("[PEER GOSSIP] Received info about peer " + shortId(b.peerId) + "... from bootnode"))
      << a.dump();
  EXPECT_TRUE(boot.waitLine("[PEER REGISTRY] Registered peer " + shortId(b.peerId) + " with ")) << boot.dump();
  EXPECT_TRUE(boot.waitLine("[PEER REGISTRY] Listing 1 peers for " + shortId(b.peerId))) << boot.dump();

  // The newcomer c: its registry push lists a and b; a and b learn of c.
  c.start(boot.addr());
  ASSERT_TRUE(c.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << c.dump();
  EXPECT_TRUE(c.waitLine("[PEERS GOSSIP] Received 2 peers from bootnode")) << c.dump();
  EXPECT_TRUE(c.waitLine("[PEER DISCOVERY] Registered peer " + shortId(a.peerId))) << c.dump();
  EXPECT_TRUE(c.waitLine("[PEER DISCOVERY] Registered peer " + shortId(b.peerId))) << c.dump();
  for (QNode* earlier : {&a, &b}) {
    EXPECT_TRUE(earlier->waitLine("[PEER GOSSIP] Received info about peer " + shortId(c.peerId) + "... from bootnode"))
        << earlier->dump();
    EXPECT_TRUE(boot.waitLine("[PEER GOSSIP] Notified " + shortId(earlier->peerId) + "... about new peer " +
                              shortId(c.peerId) + "..."))
        << boot.dump();
  }

  // peers.json: the bootnode with its bootstrap address, every other node with the
  // addresses it registered, mode 0600, written with sorted keys and two-space indent.
  for (QNode* n : {&a, &b, &c}) {
    auto path = n->data() / "peers.json";
    ASSERT_TRUE(eventually(
        [&] {
          auto doc = readJson(path);
          return doc.is_object() && doc.contains(a.peerId) && doc.contains(b.peerId) && doc.contains(c.peerId);
        },
        10s))
        << n->name << ": " << readFile(path);
    auto text = readFile(path);
    auto doc = readJson(path);
    EXPECT_EQ(mode(path), 0600u) << n->name;
    EXPECT_EQ(text, quorvane::json::indented(doc)) << n->name << " is not in its canonical form";
    ASSERT_TRUE(doc.contains(boot.peerId)) << text;
    EXPECT_EQ(doc[boot.peerId]["addresses"], quorvane::json::Json::array({boot.addr()})) << text;
    for (QNode* other : {&a, &b, &c}) {
      if (other == n) continue;
      auto addrs = doc[other->peerId]["addresses"];
      ASSERT_TRUE(addrs.is_array() && !addrs.empty()) << text;
      bool hasSegmentAddr = false;
      for (const auto& ad : addrs) {
        hasSegmentAddr |= ad.get<std::string>().find("/ip4/" + other->ip + "/tcp/") != std::string::npos;
      }
      EXPECT_TRUE(hasSegmentAddr) << other->name << " in " << n->name << ": " << text;
    }
    // The node's own entry is its own advertised addresses (from its own-information push),
    // and it carries its wallet address.
    if (doc.contains(n->peerId)) {
      EXPECT_TRUE(doc[n->peerId]["evmAddress"].is_string()) << text;
    }
  }
  // An announced newcomer is dialled at the addresses it registered.
  for (QNode* earlier : {&a, &b}) {
    EXPECT_TRUE(earlier->waitLine("[PEER GOSSIP] Connected to gossiped peer " + shortId(c.peerId) + "..."))
        << earlier->dump();
  }
}
