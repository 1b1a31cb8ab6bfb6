// Presence on an ordinary node: reports from bootnodes, the 15 s lifetime, and the
// bootnode's view of which peers are named.
#include "node/bootnet/presence.h"

#include <gtest/gtest.h>

#include "node/bootnet/wire.h"
#include "node/names/domain_registry.h"
#include "test_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

TEST(Presence, ReportsExpireAfterFifteenSecondsNotAtFifteen) {
  auto n = makeNode("ttl", false, false);
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(n->onlinePeersMu);
  n->onlineLastSeen = {{"edge", now - 15s}, {"stale", now - 15s - 1ns}, {"fresh", now - 1s}};
  n->onlinePeers = {{"stale", true}, {"gone", true}};
  n->rebuildOnlinePeersLocked(now);
  EXPECT_EQ(n->onlinePeers, (std::unordered_map<std::string, bool>{{"edge", true}, {"fresh", true}}));
  EXPECT_EQ(n->onlineLastSeen.size(), 2u);
  EXPECT_FALSE(n->onlineLastSeen.contains("stale"));
}

TEST(Presence, OnlyStartupBootnodesReportAndFalseEntriesAreIgnored) {
  auto n = makeNode("pres-recv"), boot = makeNode("pres-boot", true), stranger = makeNode("pres-stranger");
  trustBootnode(*n, *boot);
  serve(n, proto::kPeerStatus, &Node::handlePeerStatusGossip);
  serve(n, proto::kOnlineStatus, &Node::handleOnlineStatusSync);
  connectNodes(*boot, *n);
  connectNodes(*stranger, *n);
  auto online = [&] {
    std::shared_lock lock(n->onlinePeersMu);
    return n->onlinePeers;
  };

  sendRaw(*stranger, *n, proto::kPeerStatus, R"({"peer_id":"P","online":true})" "\n");
  sendRaw(*stranger, *n, proto::kOnlineStatus, R"({"online_peers":{"Q":true}})" "\n");
  sendRaw(*boot, *n, proto::kPeerStatus, R"({"peer_id":"P","online":"yes"})" "\n");
  EXPECT_TRUE(online().empty());

  sendRaw(*boot, *n, proto::kOnlineStatus, R"({"online_peers":{"Q":true,"R":false}})" "\n");
  sendRaw(*boot, *n, proto::kPeerStatus, R"({"peer_id":"P","online":true})" "\n");
  EXPECT_EQ(online(), (std::unordered_map<std::string, bool>{{"P", true}, {"Q", true}}));
  sendRaw(*boot, *n, proto::kPeerStatus, R"({"peer_id":"Q","online":false})" "\n");
  EXPECT_EQ(online(), (std::unordered_map<std::string, bool>{{"P", true}}));
  {
    std::shared_lock lock(n->onlinePeersMu);
    EXPECT_FALSE(n->onlineLastSeen.contains("Q"));
  }
  retire(n);
  retire(boot);
  retire(stranger);
}

TEST(Presence, NamesComeFromTheRegistryWhenThereIsOne) {
  auto n = makeNode("owns", true, false);
  n->domains = {{"alice.tovr", "A"}};
  EXPECT_TRUE(peerOwnsName(*n, "A"));
  EXPECT_FALSE(peerOwnsName(*n, "B"));
  n->domainRegistry = std::make_shared<DomainRegistry>(n->dataDir, true, nullptr);
  n->domainRegistry->AddLocalDomain("bob.tovr", "B", "", 0);
  EXPECT_TRUE(peerOwnsName(*n, "B"));
  EXPECT_FALSE(peerOwnsName(*n, "A"));
}

}  // namespace
}  // namespace quorvane::node
