// Nudges: who may nudge whom, the receiver's checks and queue bound, and delivery
// directly and through a bootnode between loopback hosts.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/nudges.h"

namespace quorvane::node {
namespace {

using namespace testing;
using namespace std::chrono_literals;

void giveName(Node& n, const std::string& name) {
  std::unique_lock lock(n.domainMu);
  n.myDomain = name + ".tovr";
}

void serveJson(const std::shared_ptr<Node>& n, const char* protocol,
               std::optional<std::string> (Node::*h)(p2p::JsonRequest)) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(protocol, [weak, h](p2p::JsonRequest req) -> std::optional<std::string> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    return ((*node).*h)(std::move(req));
  }));
}

std::string nudgeFrom(const std::string& peer, const std::string& domain = "d") {
  return json::compact(nudgePayloadJson({.fromPeer = peer, .fromDomain = domain}));
}

TEST(Nudges, ReceiverChecksTheSenderAndPrivacyAndKeepsTheNewest256) {
  auto n = messagingNode("nudge-recv", /*withHost=*/false);
  const std::string peer = randomPeer();
  const std::string other = randomPeer();
  struct Case {
    std::string label;
    p2p::JsonRequest req;
    std::string error;
  };
  std::vector<Case> refused;
  refused.push_back({"undecodable", requestFrom(peer, std::string("{")), ""});
  refused.push_back({"wrong type", requestFrom(peer, std::string(R"({"from_peer":1})")), ""});
  refused.push_back({"forged from", requestFrom(peer, nudgeFrom(other)), "invalid sender"});
  for (auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto ack = parseAck(n->handleNudge(std::move(c.req)).value()).value();
    EXPECT_FALSE(ack.success);
    if (!c.error.empty()) {
      EXPECT_EQ(ack.error, c.error);
    }
  }
  EXPECT_TRUE(n->DrainNudges().empty());

  ASSERT_TRUE(n->SetPrivacySettings({.BlockIncomingMessages = true, .AllowedMessagePeers = {other}}));
  EXPECT_EQ(parseAck(n->handleNudge(requestFrom(peer, nudgeFrom(peer))).value()).value().error,
            "blocked by privacy settings");
  ASSERT_TRUE(n->SetPrivacySettings({}));

  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(parseAck(n->handleNudge(requestFrom(peer, nudgeFrom(peer, std::to_string(i)))).value())->success);
  auto got = n->DrainNudges();
  ASSERT_EQ(got.size(), kMaxPendingNudges);
  EXPECT_EQ(got.front().FromDomain, "44");
  EXPECT_EQ(got.back().FromDomain, "299");
  EXPECT_EQ(got.back().FromPeer, peer);
  EXPECT_TRUE(n->DrainNudges().empty());
}

TEST(Nudges, SenderRefusalsComeBeforeTheNetwork) {
  auto n = messagingNode("nudge-send", /*withHost=*/false);
  const std::string peer = randomPeer();
  EXPECT_EQ(n->SendNudge(Context::background(), peer).error().message(),
            "you must register a domain before sending nudges");
  giveName(*n, "alice");
  // Checked before the ID is parsed.
  EXPECT_EQ(n->SendNudge(Context::background(), "not-a-peer").error().message(),
            "can only nudge peers who have messaged you");
  {
    std::unique_lock lock(n->dmStorageMu);
    n->dmStorage[peer].push_back(msg(n->PeerID(), "only mine"));
  }
  EXPECT_EQ(n->SendNudge(Context::background(), peer).error().message(),
            "can only nudge peers who have messaged you");
}

TEST(Nudges, DeliveredDirectlyAndThroughTheBootnode) {
  auto a = messagingNode("nudge-a");
  auto b = messagingNode("nudge-b");
  auto boot = makeNode("nudge-boot", /*bootnode=*/true);
  serveJson(b, proto::kNudge, &Node::handleNudge);
  serveJson(boot, proto::kNudgeRelay, &Node::handleNudgeRelay);
  giveName(*a, "alice");
  trustBootnode(*a, *boot);
  trustBootnode(*b, *boot);
  connectNodes(*a, *boot);
  connectNodes(*boot, *b);
  {
    std::unique_lock lock(a->dmStorageMu);
    a->dmStorage[b->PeerID()].push_back(msg(b->PeerID(), "hi"));
  }
  // Not connected to B: the race; only the relay can reach B.
  ASSERT_TRUE(a->SendNudge(Context::background().with_timeout(15s), b->PeerID()));
  auto got = b->DrainNudges();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].FromPeer, a->PeerID());
  EXPECT_EQ(got[0].FromDomain, "alice");

  connectNodes(*a, *b);
  ASSERT_TRUE(a->SendNudge(Context::background().with_timeout(15s), b->PeerID()));
  EXPECT_EQ(b->DrainNudges().size(), 1u);

  // A refusal reaches the sender on both paths.
  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingMessages = true}));
  auto refused = a->SendNudge(Context::background().with_timeout(15s), b->PeerID());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay failed: blocked by privacy settings");
  EXPECT_TRUE(b->DrainNudges().empty());

  auto bad = boot->handleNudgeRelay(requestFrom(a->PeerID(), std::string(R"({"target_peer_id":"x"})")));
  EXPECT_EQ(parseAck(bad.value())->error, "invalid target peer ID");
}

}  // namespace
}  // namespace quorvane::node
