// The call manager over a fake transport and a clock the test moves.

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "../messaging/fixture.h"
#include "node/calls/call_manager.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using testing::randomPeer;

// Records every signal handed to the transport; fails every send while `failure` is set.
class Rig {
 public:
  Rig() : self(randomPeer()), peer(randomPeer()) {
    manager = std::make_unique<CallManager>(CallPorts{
        .selfId = [this] { return self; },
        .selfDomain = [](const Context&) { return std::string("me"); },
        .send = [this](const Context&, const std::string& to, const CallSignal& s) -> Status {
          std::lock_guard lock(mu);
          sent.emplace_back(to, s);
          if (!failure.empty()) return fail("{}", failure);
          return ok();
        },
        .now = [this] { return now; },
    });
    listener = manager->AddListener();
  }

  CallSignal from(const std::string& type, const std::string& callId, const std::string& sender = {}) const {
    return CallSignal{.Type = type, .From = sender.empty() ? peer : sender, .To = self, .CallID = callId,
                      .Timestamp = 1};
  }
  // Makes the manager ring for a request from `peer`; returns the call ID.
  std::string ring() {
    CallSignal req = from("call_request", "call-1");
    req.FromDomain = "bob";
    manager->handleIncomingCall(req);
    EXPECT_EQ(manager->GetState(), "ringing");
    drain();
    return "call-1";
  }
  std::vector<CallSignal> drain() {
    std::vector<CallSignal> out;
    while (auto s = listener->take(0ms)) out.push_back(*s);
    return out;
  }
  std::vector<std::pair<std::string, CallSignal>> takeSent() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  void advance(CallClock::duration d) { now += d; }

  std::string self, peer;
  CallClock::time_point now = CallClock::time_point(std::chrono::seconds(1'700'000'000));
  std::string failure;
  std::unique_ptr<CallManager> manager;
  CallListener listener;

 private:
  std::mutex mu;
  std::vector<std::pair<std::string, CallSignal>> sent;
};

const Context kCtx = Context::background();

TEST(CallManager, WithoutACallNothingIsSentAndCallOperationsFail) {
  Rig r;
  EXPECT_EQ(r.manager->GetState(), "idle");
  EXPECT_FALSE(r.manager->GetActiveCall());
  EXPECT_TRUE(r.manager->EndCall(kCtx));
  EXPECT_EQ(r.manager->SendSDP(kCtx, "offer", "v=0").error().message(), "no active call");
  EXPECT_EQ(r.manager->SendICECandidate(kCtx, "{}").error().message(), "no active call");
  EXPECT_EQ(r.manager->AcceptCall(kCtx).error().message(), "no incoming call to accept");
  EXPECT_EQ(r.manager->RejectCall(kCtx, "").error().message(), "no incoming call to reject");
  r.manager->SetCallActive();
  r.manager->SetMuted(true);
  EXPECT_EQ(r.manager->GetState(), "idle");
  EXPECT_TRUE(r.takeSent().empty());
}

TEST(CallManager, InitiateSendsTheRequestAndTakesTheCallBackWhenTheSendFails) {
  Rig r;
  auto call = r.manager->InitiateCall(kCtx, r.peer, "bob", "");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->State, "calling");
  EXPECT_TRUE(call->IsInitiator);
  EXPECT_EQ(call->CallType, "audio");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(r.now.time_since_epoch()).count();
  EXPECT_EQ(call->CallID, r.self.substr(0, 8) + "-" + r.peer.substr(0, 8) + "-" + std::to_string(ns));
  auto sent = r.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, r.peer);
  const CallSignal& req = sent[0].second;
  EXPECT_EQ(req.Type, "call_request");
  EXPECT_EQ(req.From, r.self);
  EXPECT_EQ(req.FromDomain, "me");
  EXPECT_EQ(req.To, r.peer);
  EXPECT_EQ(req.CallID, call->CallID);
  EXPECT_EQ(req.CallType, "audio");
  EXPECT_EQ(r.manager->InitiateCall(kCtx, randomPeer(), "x", "video").error().message(), "already in a call");
  ASSERT_TRUE(r.manager->EndCall(kCtx));
  r.takeSent();

  r.failure = "relay down";
  auto failed = r.manager->InitiateCall(kCtx, r.peer, "bob", "video");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to send call request: relay down");
  EXPECT_EQ(r.manager->GetState(), "idle");
}

TEST(CallManager, APeerIdThatDoesNotDecodeMakesNoCall) {
  Rig r;
  for (std::string bad : {"", "abc", "12D3KooW", "not a peer id at all"}) {
    SCOPED_TRACE(bad);
    auto call = r.manager->InitiateCall(kCtx, bad, "x", "audio");
    ASSERT_FALSE(call);
    EXPECT_TRUE(call.error().message().starts_with("invalid peer ID")) << call.error().message();
    EXPECT_EQ(r.manager->GetState(), "idle");
  }
  EXPECT_TRUE(r.takeSent().empty());
}

TEST(CallManager, OnlyARingingCallCanBeAcceptedOrRejected) {
  for (std::string state : {"calling", "connecting", "active"}) {
    SCOPED_TRACE(state);
    Rig r;
    ASSERT_TRUE(r.manager->InitiateCall(kCtx, r.peer, "bob", "audio"));
    const std::string id = r.manager->GetActiveCall()->CallID;
    if (state == "connecting") r.manager->handleCallAccepted(r.from("call_accepted", id));
    if (state == "active") r.manager->SetCallActive();
    ASSERT_EQ(r.manager->GetState(), state);
    EXPECT_EQ(r.manager->AcceptCall(kCtx).error().message(), "no incoming call to accept");
    EXPECT_EQ(r.manager->RejectCall(kCtx, "no").error().message(), "no incoming call to reject");
    EXPECT_EQ(r.manager->GetState(), state);
  }
}

TEST(CallManager, AcceptAndRejectOfARingingCall) {
  {
    Rig r;
    const std::string id = r.ring();
    r.failure = "unreachable";
    EXPECT_EQ(r.manager->AcceptCall(kCtx).error().message(), "unreachable");
    EXPECT_EQ(r.manager->GetState(), "connecting") << "a failed send leaves the state as accepted";
    auto sent = r.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.Type, "call_accepted");
    EXPECT_EQ(sent[0].second.FromDomain, "me");
    EXPECT_EQ(sent[0].second.CallID, id);
  }
  {
    Rig r;
    const std::string id = r.ring();
    ASSERT_TRUE(r.manager->RejectCall(kCtx, "busy now"));
    EXPECT_EQ(r.manager->GetState(), "idle");
    auto heard = r.drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(json::compact(callSignalJson(heard[0])),
              fmt::format(R"({{"type":"call_end","from":"","from_domain":"","to":"","call_id":"{}","timestamp":{}}})", id,
                          1'700'000'000));
    auto sent = r.takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.Type, "call_rejected");
    EXPECT_EQ(sent[0].second.Reason, "busy now");
    EXPECT_EQ(sent[0].first, r.peer);
  }
}

TEST(CallManager, EndClearsTheCallWithoutTellingTheListenersEvenWhenTheSendFails) {
  Rig r;
  r.ring();
  r.failure = "gone";
  EXPECT_EQ(r.manager->EndCall(kCtx).error().message(), "gone");
  EXPECT_EQ(r.manager->GetState(), "idle");
  EXPECT_TRUE(r.drain().empty());
  auto sent = r.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.Type, "call_end");
}

TEST(CallManager, IncomingRequestsRingOnceAndABusyNodeAnswersOthersBusy) {
  Rig r;
  CallSignal req = r.from("call_request", "call-1");
  req.FromDomain = "bob";
  r.manager->handleIncomingCall(req);
  auto call = r.manager->GetActiveCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->State, "ringing");
  EXPECT_EQ(call->CallType, "audio");
  EXPECT_EQ(call->PeerDomain, "bob");
  EXPECT_FALSE(call->IsInitiator);
  auto heard = r.drain();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(json::compact(callSignalJson(heard[0])), json::compact(callSignalJson(req)))
      << "the listeners get the request as it came, without a call type";

  // The race may deliver the same request twice: neither busy nor a second ring.
  r.manager->handleIncomingCall(req);
  EXPECT_TRUE(r.takeSent().empty());
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(r.manager->GetState(), "ringing");

  const std::string other = randomPeer();
  r.manager->handleIncomingCall(r.from("call_request", "call-2", other));
  auto sent = r.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, other);
  EXPECT_EQ(sent[0].second.Type, "call_busy");
  EXPECT_EQ(sent[0].second.CallID, "call-2");
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(r.manager->GetActiveCall()->CallID, "call-1");
}

// Signals from the peer during a call: what they do to the state and whether the web
// app hears of them.
TEST(CallManager, PeerSignalsCountOnlyForTheCurrentCallAndItsPeer) {
  struct Case {
    const char* name;
    std::string start;  // "ringing" (callee) or "calling", "active" (caller)
    std::string type;
    bool sameId, samePeer;
    std::string after;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"accepted while calling", "calling", "call_accepted", true, true, "connecting", true},
      {"accepted copy while active", "active", "call_accepted", true, true, "active", false},
      {"accepted for another call", "calling", "call_accepted", false, true, "calling", false},
      {"rejected", "calling", "call_rejected", true, true, "idle", true},
      {"busy", "calling", "call_busy", true, true, "idle", true},
      {"end", "ringing", "call_end", true, true, "idle", true},
      {"end of another call", "ringing", "call_end", false, true, "ringing", false},
      {"end from a stranger", "ringing", "call_end", true, false, "ringing", false},
      {"offer", "ringing", "sdp_offer", true, true, "ringing", true},
      {"answer from a stranger", "calling", "sdp_answer", true, false, "calling", false},
      {"candidate", "active", "ice_candidate", true, true, "active", true},
      {"candidate of another call", "active", "ice_candidate", false, true, "active", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::string id;
    if (c.start == "ringing") {
      id = r.ring();
    } else {
      id = r.manager->InitiateCall(kCtx, r.peer, "bob", "audio")->CallID;
      if (c.start == "active") r.manager->SetCallActive();
    }
    r.takeSent();
    CallSignal s = r.from(c.type, c.sameId ? id : "other-call", c.samePeer ? r.peer : randomPeer());
    if (c.type == "call_accepted") r.manager->handleCallAccepted(s);
    if (c.type == "call_rejected") r.manager->handleCallRejected(s);
    if (c.type == "call_busy") r.manager->handleBusy(s);
    if (c.type == "call_end") r.manager->handleCallEnd(s);
    if (c.type == "sdp_offer") r.manager->handleSDPOffer(s);
    if (c.type == "sdp_answer") r.manager->handleSDPAnswer(s);
    if (c.type == "ice_candidate") r.manager->handleICECandidate(s);
    EXPECT_EQ(r.manager->GetState(), c.after);
    EXPECT_EQ(r.drain().size(), c.heard ? 1u : 0u);
    EXPECT_TRUE(r.takeSent().empty()) << "no peer signal is answered";
  }
}

TEST(CallManager, SdpTypeAndMutedFlag) {
  Rig r;
  r.ring();
  for (auto [given, sent] : {std::pair{"answer", "sdp_answer"}, {"offer", "sdp_offer"}, {"Answer", "sdp_offer"},
                             {"", "sdp_offer"}}) {
    ASSERT_TRUE(r.manager->SendSDP(kCtx, given, "v=0\r\n"));
    auto out = r.takeSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.Type, sent) << given;
    EXPECT_EQ(out[0].second.SDP, "v=0\r\n");
  }
  r.manager->SetMuted(true);
  EXPECT_TRUE(r.manager->GetActiveCall()->IsMuted);
  EXPECT_EQ(r.manager->GetState(), "ringing") << "signalling leaves the state alone";
}

// Ticks every 5 s from the start of the call; returns the tick (in seconds) that ended it.
int endingTick(Rig& r, int until, const std::function<void(int)>& at = {}) {
  for (int t = 5; t <= until; t += 5) {
    r.advance(5s);
    if (at) at(t);
    r.manager->cleanupStaleCalls();
    if (!r.manager->GetActiveCall()) return t;
  }
  return -1;
}

TEST(CallManager, CleanUpEndsCallsThatHangInSetUp) {
  {
    Rig r;  // ringing: the first tick past 45 s
    r.ring();
    EXPECT_EQ(endingTick(r, 200), 50);
    auto heard = r.drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].Type, "call_end");
    EXPECT_EQ(heard[0].Reason, "timeout");
    EXPECT_EQ(heard[0].CallID, "call-1");
    EXPECT_TRUE(r.takeSent().empty()) << "the peer is not told";
  }
  {
    Rig r;  // accepted after 40 s of ringing: 60 s still count from the ringing
    r.ring();
    EXPECT_EQ(endingTick(r, 200, [&](int t) {
                if (t == 40) {
                  ASSERT_TRUE(r.manager->AcceptCall(kCtx));
                }
              }),
              65);
  }
  {
    Rig r;  // caller: calling ends past 30 s; after an acceptance the 60 s count from it
    r.manager->InitiateCall(kCtx, r.peer, "bob", "audio");
    EXPECT_EQ(endingTick(r, 200), 35);
    const std::string id = r.manager->InitiateCall(kCtx, r.peer, "bob", "audio")->CallID;
    EXPECT_EQ(endingTick(r, 200, [&](int t) {
                if (t == 20) r.manager->handleCallAccepted(r.from("call_accepted", id));
              }),
              85);
  }
  {
    Rig r;  // active: never
    r.ring();
    r.manager->SetCallActive();
    EXPECT_EQ(endingTick(r, 100'000), -1);
    EXPECT_EQ(r.manager->GetState(), "active");
  }
}

TEST(CallManager, AFullListenerMissesSignalsAndHearsAgainOnceRead) {
  Rig r;
  auto second = r.manager->AddListener();
  r.ring();  // drains only the rig's own listener
  ASSERT_TRUE(second->take(0ms));
  auto offer = [&](int i) {
    CallSignal s = r.from("sdp_offer", "call-1");
    s.SDP = std::to_string(i);
    r.manager->broadcastSignal(s);
  };
  for (int i = 0; i < 51; ++i) offer(i);
  auto heard = r.drain();
  ASSERT_EQ(heard.size(), 50u);
  EXPECT_EQ(heard.back().SDP, "49");
  offer(51);
  auto again = r.drain();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].SDP, "51");
  EXPECT_EQ(r.manager->listenerCount(), 2u);
  r.manager->RemoveListener(second);
  EXPECT_TRUE(second->closed());
  EXPECT_EQ(r.manager->listenerCount(), 1u);
  offer(52);
  EXPECT_EQ(r.drain().size(), 1u) << "the other listener is untouched";
}

TEST(CallManager, IceCandidateKinds) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"candidate":"candidate:1 1 udp 2122 10.0.0.1 5000 typ host"})", "host (local)"},
      {R"({"candidate":"candidate:2 1 udp 1686 1.2.3.4 5000 typ srflx raddr 0.0.0.0"})", "srflx (STUN)"},
      {R"({"candidate":"candidate:3 1 udp 41 5.6.7.8 5000 typ relay raddr 1.2.3.4"})", "relay (TURN)"},
      {R"({"candidate":"candidate:4 1 udp 1 9.9.9.9 5000 typ prflx"})", "prflx (peer-reflexive)"},
      {R"({"candidate":""})", "unknown"},
      {R"({"sdpMid":"0"})", "unknown"},
      {"not json", std::nullopt},
      {R"({"candidate":5})", std::nullopt},
      {R"("typ host")", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(iceCandidateKind(text), kind) << text;
}

TEST(CallSignal, DecodeKeepsTextsAndRefusesWrongTypes) {
  auto s = decodeCallSignal(R"({"type":"sdp_offer","from":"a","call_id":"c","sdp":"v=0\r\na=x","timestamp":7,"x":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SDP, "v=0\r\na=x");
  EXPECT_EQ(json::compact(callSignalJson(*s)),
            R"({"type":"sdp_offer","from":"a","from_domain":"","to":"","call_id":"c","sdp":"v=0\r\na=x","timestamp":7})");
  for (const char* bad : {"", "[]", "\"x\"", R"({"type":1})", R"({"timestamp":"7"})", R"({"timestamp":1.5})"})
    EXPECT_FALSE(decodeCallSignal(bad)) << bad;
}

}  // namespace
}  // namespace quorvane::node
