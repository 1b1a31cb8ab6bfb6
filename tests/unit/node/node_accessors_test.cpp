#include <set>

#include <gtest/gtest.h>

#include "node/core/node.h"
#include "node/core/startup.h"
#include "p2p/ids/peer_id.h"
#include "test_ids.h"

namespace quorvane::node {
namespace {

using testing::peerOfSeed;
using testing::poolOf;

TEST(GetFirstBootnode, PicksPoolThenConfiguredThenFails) {
  auto a = peerOfSeed(1), b = peerOfSeed(2), c = peerOfSeed(3);
  auto sorted = std::vector{a, b, c};
  std::sort(sorted.begin(), sorted.end());

  Node n;
  auto none = n.GetFirstBootnode();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no bootnodes available");

  n.bootnodePool = poolOf({});
  ASSERT_EQ(n.bootnodePool->Size(), 0);
  EXPECT_EQ(n.GetFirstBootnode().error().message(), "no bootnodes available");

  // An empty pool falls back to the first configured ID, and a bad one is an error even
  // when a later one is good.
  n.BootnodePeerIDs = {"not-base58-0OIl", c.str()};
  auto bad = n.GetFirstBootnode();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().contains("failed to parse peer ID")) << bad.error().message();

  n.BootnodePeerIDs = {c.str(), a.str()};
  EXPECT_EQ(*n.GetFirstBootnode(), c);

  // The pool wins, lowest base58 text first, whatever the configured list says.
  n.bootnodePool = poolOf({c, a, b});
  EXPECT_EQ(*n.GetFirstBootnode(), sorted.front());
}

TEST(IsBootnodePeer, PoolMembersAndConfiguredIdsOnly) {
  auto inPool = peerOfSeed(4), configured = peerOfSeed(5), stranger = peerOfSeed(6);
  Node n;
  n.bootnodePool = poolOf({inPool});
  n.BootnodePeerIDs = {configured.str(), "undecodable-but-configured"};

  EXPECT_TRUE(n.IsBootnodePeer(inPool.str()));
  EXPECT_TRUE(n.IsBootnodePeer(configured.str()));
  EXPECT_TRUE(n.IsBootnodePeer("undecodable-but-configured"));
  EXPECT_FALSE(n.IsBootnodePeer(stranger.str()));
  EXPECT_FALSE(n.IsBootnodePeer("undecodable-elsewhere"));
  EXPECT_FALSE(n.IsBootnodePeer(""));
}

TEST(Node, CloseWithoutManagersOrHostSucceeds) {
  Node n;
  EXPECT_TRUE(n.Close());
  EXPECT_EQ(n.PeerID(), "");
  EXPECT_TRUE(n.Addrs().empty());
}

TEST(BootstrapPeerIDText, OneP2PComponentWithSomethingAfterIt) {
  struct Case {
    std::string addr;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWX", "12D3KooWX"},
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWX/d", "12D3KooWX/d"},
      {"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/X", std::nullopt},
      {"/ip4/1.2.3.4/tcp/1/p2p/", std::nullopt},
      {"/ip4/1.2.3.4/tcp/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bootstrapPeerIDText(c.addr), c.id) << c.addr;
}

TEST(Protocols, ThirtyNineIdsBootnodeOnlyFirst) {
  auto table = nodeProtocols();
  ASSERT_EQ(table.size(), 39u);
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].scope, i < 17 ? ProtocolScope::BootnodesOnly : ProtocolScope::EveryNode) << table[i].id;
    EXPECT_TRUE(table[i].id.starts_with("/quorvane/") && table[i].id.ends_with("/1.0.0")) << table[i].id;
    EXPECT_TRUE(table[i].handler.starts_with("handle")) << table[i].handler;
    ids.insert(table[i].id);
  }
  EXPECT_EQ(ids.size(), 39u);
  EXPECT_EQ(table[12].id, "/quorvane/peerreg/1.0.0");
  EXPECT_EQ(table[38].id, "/quorvane/games/poker/1.0.0");
}

}  // namespace
}  // namespace quorvane::node
