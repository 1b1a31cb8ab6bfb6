// Sending between two loopback hosts: what the sender records for each outcome.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/dm_wire.h"

namespace quorvane::node {
namespace {

using namespace testing;

void giveName(Node& n, const std::string& name) {
  std::unique_lock lock(n.domainMu);
  n.myDomain = name + ".tovr";
}

void serveDM(const std::shared_ptr<Node>& n) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(proto::kDM, [weak](p2p::JsonRequest req) -> std::optional<std::string> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    return node->handleDirectMessage(std::move(req));
  }));
}

TEST(SendDirect, ADeliveredMessageIsStoredOnBothSidesOnce) {
  auto a = messagingNode("sender");
  auto b = messagingNode("receiver");
  giveName(*a, "alice");
  serveDM(b);
  connectNodes(*a, *b);
  ASSERT_TRUE(a->SendDirect(Context::background().with_timeout(std::chrono::seconds(10)), b->PeerID(), "hello"));
  auto got = loadDMs(b->dataDir, a->PeerID()).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Nick, "alice");
  auto own = a->GetDMs(b->PeerID());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Nick, "You");
  EXPECT_EQ(own[0].From, a->PeerID());
  EXPECT_TRUE(a->IsAcceptedPeer(b->PeerID()));

  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingMessages = true}));
  auto refused = a->SendDirect(Context::background().with_timeout(std::chrono::seconds(10)), b->PeerID(), "no");
  ASSERT_FALSE(refused);
  // Connected: after the direct refusal the relay is tried, and its error is the answer.
  EXPECT_EQ(refused.error().message(), "no bootnode available for relay: no bootnodes available");
  EXPECT_EQ(a->GetDMs(b->PeerID()).size(), 1u) << "a refused message is not recorded as sent";
}

TEST(SendDirect, RefusalsBeforeSendingAndBothPathsFailing) {
  auto a = messagingNode("lonely");
  const std::string peer = randomPeer();
  auto noName = a->SendDirect(Context::background(), peer, "x");
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "you must register a domain before sending private messages");
  EXPECT_FALSE(a->IsAcceptedPeer(peer));

  giveName(*a, "alice");
  auto badPeer = a->SendDirect(Context::background(), "not-a-peer", "x");
  ASSERT_FALSE(badPeer);
  EXPECT_TRUE(badPeer.error().message().starts_with("invalid peer ID: "));

  // No bootnode and a peer nobody can dial: both paths fail, the direct one named first.
  auto st = a->SendDirect(Context::background().with_timeout(std::chrono::seconds(10)), peer, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to send message: direct: ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(", relay: no bootnode available for relay: no bootnodes available"))
      << st.error().message();
  EXPECT_TRUE(a->GetDMs(peer).empty());
  EXPECT_TRUE(a->IsAcceptedPeer(peer)) << "the peer stays accepted after a failed send";
}

}  // namespace
}  // namespace quorvane::node
