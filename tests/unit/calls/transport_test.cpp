// Call signals between loopback hosts: directly, through a bootnode, raced, refused.

#include <chrono>

#include <gtest/gtest.h>

#include "../messaging/fixture.h"
#include "node/calls/call_manager.h"
#include "node/messaging/dm_wire.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using namespace testing;

using JsonHandler = std::optional<std::string> (Node::*)(p2p::JsonRequest);

void serveJson(const std::shared_ptr<Node>& n, const char* protocol, JsonHandler h) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(protocol, [weak, h](p2p::JsonRequest req) -> std::optional<std::string> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    return ((*node).*h)(std::move(req));
  }));
}

Context deadline() { return Context::background().with_timeout(10s); }

// Waits until `done` holds or 10 s have passed.
bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class CallNet : public ::testing::Test {
 protected:
  void SetUp() override {
    a = messagingNode("call-a");
    b = messagingNode("call-b");
    boot = messagingNode("call-boot");
    boot->isBootnode = true;
    for (const auto& n : {a, b, boot}) {
      n->callManager = NewCallManager(*n);
      serveJson(n, proto::kCall, &Node::handleCallStream);
    }
    serveJson(boot, proto::kCallRelay, &Node::handleCallRelay);
    heardA = a->callManager->AddListener();
    heardB = b->callManager->AddListener();
  }
  void throughBootnode() {
    trustBootnode(*a, *boot);
    trustBootnode(*b, *boot);
    connectNodes(*a, *boot);
    connectNodes(*b, *boot);
  }
  static std::optional<CallSignal> next(const CallListener& l) { return l->take(10s); }

  std::shared_ptr<Node> a, b, boot;
  CallListener heardA, heardB;
};

TEST_F(CallNet, ACallSetsUpAndEndsOverADirectConnection) {
  connectNodes(*a, *b);
  auto call = a->callManager->InitiateCall(deadline(), b->PeerID(), "bob", "video");
  ASSERT_TRUE(call) << call.error().message();
  auto req = next(heardB);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Type, "call_request");
  EXPECT_EQ(req->CallType, "video");
  EXPECT_EQ(b->callManager->GetState(), "ringing");

  ASSERT_TRUE(b->callManager->AcceptCall(deadline()));
  auto accepted = next(heardA);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Type, "call_accepted");
  EXPECT_EQ(a->callManager->GetState(), "connecting");

  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";
  ASSERT_TRUE(a->callManager->SendSDP(deadline(), "offer", sdp));
  auto offer = next(heardB);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Type, "sdp_offer");
  EXPECT_EQ(offer->SDP, sdp);

  ASSERT_TRUE(a->callManager->EndCall(deadline()));
  auto end = next(heardB);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Type, "call_end");
  EXPECT_EQ(b->callManager->GetState(), "idle");
  EXPECT_EQ(a->callManager->GetState(), "idle");
}

TEST_F(CallNet, ACalleeThatBlocksCallsAnswersRejectedAndHearsNothing) {
  connectNodes(*a, *b);
  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingCalls = true}));
  ASSERT_TRUE(a->callManager->InitiateCall(deadline(), b->PeerID(), "bob", "audio"));
  auto rejected = next(heardA);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Type, "call_rejected");
  EXPECT_TRUE(rejected->Reason.empty());
  EXPECT_TRUE(eventually([&] { return a->callManager->GetState() == "idle"; }));
  EXPECT_EQ(b->callManager->GetState(), "idle");
  EXPECT_FALSE(heardB->take(200ms));
}

TEST_F(CallNet, WithoutAConnectionBothPathsDeliver) {
  throughBootnode();
  ASSERT_TRUE(a->host->add_addrs(b->host->id(), tcpAddrs(*b), 10min));
  ASSERT_TRUE(a->callManager->InitiateCall(deadline(), b->PeerID(), "bob", "audio"));
  auto req = next(heardB);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Type, "call_request");
  EXPECT_FALSE(heardB->take(500ms)) << "the second copy of the request neither rings again nor answers busy";
  EXPECT_EQ(a->callManager->GetState(), "calling");

  // Both copies of a candidate reach the web app (it ignores repeated candidates).
  a->host->close_peer(b->host->id());
  ASSERT_TRUE(a->callManager->SendICECandidate(deadline(), R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 9 typ host"})"));
  ASSERT_TRUE(next(heardB));
  ASSERT_TRUE(next(heardB));
}

TEST_F(CallNet, FailuresOfThePaths) {
  CallSignal s{.Type = "ice_candidate", .From = a->PeerID(), .To = b->PeerID(), .CallID = "c"};
  // Connected, but the peer does not take the signal (closed protocol): only the relay's error.
  auto silent = messagingNode("call-silent");
  connectNodes(*a, *silent);
  auto st = a->sendCallSignal(deadline(), silent->PeerID(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no bootnode available for call relay: no bootnodes available");

  // Not connected and not dialable, no bootnode: both errors, the direct one first.
  st = a->sendCallSignal(deadline(), randomPeer(), s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to send call signal: direct: failed to open call stream: "))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(", relay: no bootnode available for call relay: no bootnodes available"));

  EXPECT_TRUE(a->sendCallSignal(deadline(), "nope", s).error().message().starts_with("invalid peer ID"));
}

TEST_F(CallNet, TheBootnodeRelaysOnlyWhatItsSenderWrote) {
  throughBootnode();
  const std::string target = b->PeerID();
  auto relay = [&](const std::string& sender, const std::string& text) {
    auto answer = boot->handleCallRelay(requestFrom(sender, text));
    return answer ? parseAck(*answer).value() : StreamAck{};
  };
  auto envelope = [&](const std::string& from) {
    return fmt::format(R"({{"target_peer_id":"{}","signal":{{"type":"call_request","from":"{}","call_id":"x1"}}}})",
                       target, from);
  };
  auto forged = relay(a->PeerID(), envelope(randomPeer()));
  EXPECT_FALSE(forged.success);
  auto notJson = relay(a->PeerID(), "{not json");
  EXPECT_FALSE(notJson.success);
  auto badTarget = relay(a->PeerID(), R"({"target_peer_id":"zz","signal":{"from":")" + a->PeerID() + R"("}})");
  EXPECT_FALSE(badTarget.success);
  EXPECT_EQ(badTarget.error, "invalid target peer ID");
  auto cut = boot->handleCallRelay(requestFrom(a->PeerID(), fail("json message exceeds 1048576 bytes")));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(parseAck(*cut)->success);
  EXPECT_FALSE(heardB->take(300ms)) << "nothing was forwarded";

  auto good = relay(a->PeerID(), envelope(a->PeerID()));
  EXPECT_TRUE(good.success) << good.error;
  auto req = next(heardB);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->From, a->PeerID());
  EXPECT_EQ(req->CallID, "x1");

  // A direct stream speaks only for its own peer.
  auto other = b->handleCallStream(requestFrom(
      randomPeer(), R"({"type":"call_end","from":")" + a->PeerID() + R"(","call_id":"x1"})"));
  EXPECT_FALSE(other);
  EXPECT_FALSE(heardB->take(200ms));
  EXPECT_EQ(b->callManager->GetState(), "ringing");
}

}  // namespace
}  // namespace quorvane::node
