// Connection upkeep: the monitor's back-off schedule and transitions, and `connect`'s
// circuit-relay fallback through the first bootnode.
#include "node/bootnet/upkeep.h"

#include <gtest/gtest.h>

#include "test_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

TEST(BootnodeMonitor, DelaysGrowByTwoSecondsUpToThirty) {
  const int expected[] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 30, 30};
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    EXPECT_EQ(reconnectDelay(i).count(), expected[i]) << "after " << i << " attempts";
  }
}

// Drives the monitor as its passes and tasks would: each failed task clears
// `reconnecting`, and the next pass starts the next task.
TEST(BootnodeMonitor, FirstPassWithoutBootnodeStartsAtOnceWithoutTheLostLine) {
  BootnodeMonitorState s;
  auto p = monitorStep(s, false);
  EXPECT_FALSE(p.lost);
  EXPECT_FALSE(p.established);
  ASSERT_TRUE(p.startTask);
  EXPECT_EQ(p.delay.count(), 0);
  EXPECT_EQ(p.attemptNumber, 1);

  // While the task runs, passes start nothing.
  EXPECT_FALSE(monitorStep(s, false).startTask);
  s.reconnecting = false;  // attempt 1 failed
  p = monitorStep(s, false);
  EXPECT_TRUE(p.startTask);
  EXPECT_EQ(p.delay.count(), 2);
  EXPECT_EQ(p.attemptNumber, 2);
}

TEST(BootnodeMonitor, LossRestartsTheScheduleAndSuccessResetsIt) {
  BootnodeMonitorState s;
  auto p = monitorStep(s, true);
  EXPECT_TRUE(p.established);
  EXPECT_FALSE(p.startTask);
  EXPECT_FALSE(monitorStep(s, true).established);

  std::vector<int> delays;
  p = monitorStep(s, false);
  EXPECT_TRUE(p.lost);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.startTask);
    delays.push_back(static_cast<int>(p.delay.count()));
    s.reconnecting = false;
    p = monitorStep(s, false);
    EXPECT_FALSE(p.lost);
  }
  EXPECT_EQ(delays, (std::vector<int>{0, 2, 4, 6, 8}));

  // A successful task registers and sets attempts to 0; the connection is then seen
  // established, with nothing more to do.
  s.attempts = 0;
  s.registrationOwed = false;
  s.reconnecting = false;
  p = monitorStep(s, true);
  EXPECT_TRUE(p.established);
  EXPECT_FALSE(p.startTask);
  p = monitorStep(s, false);
  EXPECT_TRUE(p.lost);
  EXPECT_EQ(p.delay.count(), 0);
  EXPECT_EQ(p.attemptNumber, 1);
}

// The bootnode comes back through another dialler (or the task's registration was refused):
// passes go on starting tasks, backing off, until one of them registers.
TEST(BootnodeMonitor, AConnectionBackWithoutARegistrationStillGetsOne) {
  BootnodeMonitorState s;
  EXPECT_FALSE(monitorStep(s, true).startTask);  // start-up registered on its own
  auto p = monitorStep(s, false);
  ASSERT_TRUE(p.lost && p.startTask);
  s.reconnecting = false;  // connected, but the registration failed

  p = monitorStep(s, true);
  EXPECT_TRUE(p.established);
  ASSERT_TRUE(p.startTask);
  EXPECT_EQ(p.delay.count(), 0);
  EXPECT_FALSE(monitorStep(s, true).startTask);  // one task at a time
  s.reconnecting = false;  // refused again
  p = monitorStep(s, true);
  ASSERT_TRUE(p.startTask);
  EXPECT_EQ(p.delay.count(), 2);

  s.registrationOwed = false;  // this one registered
  s.attempts = 0;
  s.reconnecting = false;
  EXPECT_FALSE(monitorStep(s, true).startTask);
}

// The bootnode restarted between two passes: the pass finds it connected, but its
// registry is new, so the loss counts all the same and a registration follows.
TEST(BootnodeMonitor, ALossBetweenTwoPassesStillOwesARegistration) {
  BootnodeMonitorState s;
  EXPECT_FALSE(monitorStep(s, true).startTask);
  auto p = monitorStep(s, true, true);
  EXPECT_TRUE(p.lost);
  EXPECT_TRUE(p.established);
  ASSERT_TRUE(p.startTask);
  EXPECT_EQ(p.delay.count(), 0);
  EXPECT_TRUE(s.registrationOwed);

  // A drop noticed while the monitor already knew of no bootnode is no new loss.
  BootnodeMonitorState t;
  p = monitorStep(t, false, true);
  EXPECT_FALSE(p.lost);
  EXPECT_FALSE(p.established);
}

// a and b refuse direct connections to each other; the bootnode relays.
struct RelayFixture {
  std::shared_ptr<Node> boot, a, b;

  RelayFixture() {
    auto bootOpts = loopbackOptions();
    bootOpts.relay_service = true;
    bootOpts.force_public_reachability = true;
    boot = makeNode("relay-boot", true, true, std::move(bootOpts));
    auto bootAddr = tcpAddrs(*boot).at(0).encapsulate("/p2p/" + boot->PeerID()).value();

    auto aKey = p2p::Ed25519PrivateKey::generate().value();
    auto bKey = p2p::Ed25519PrivateKey::generate().value();
    auto aId = p2p::PeerId::from_private_key(aKey), bId = p2p::PeerId::from_private_key(bKey);
    auto onlyRelayed = [](p2p::PeerId other) {
      return [other](p2p::Direction, const p2p::PeerId& p, const p2p::Multiaddr& remote) {
        return p != other || remote.is_circuit();
      };
    };
    auto ao = loopbackOptions();
    ao.identity = aKey;
    ao.connection_gater = onlyRelayed(bId);
    auto bo = loopbackOptions();
    bo.identity = bKey;
    bo.connection_gater = onlyRelayed(aId);
    bo.static_relays = {bootAddr};
    bo.force_private_reachability = true;
    a = makeNode("relay-a", false, true, std::move(ao));
    b = makeNode("relay-b", false, true, std::move(bo));
    trustBootnode(*a, *boot);
    trustBootnode(*b, *boot);
  }
  ~RelayFixture() {
    retire(a);
    retire(b);
    retire(boot);
  }
};

TEST(Connect, FallsBackToACircuitThroughTheFirstBootnode) {
  RelayFixture f;
  const std::string bDirect = fullAddr(*f.b);

  // Without a connection to the bootnode there is no relay to try.
  auto st = f.a->connect(Context::background().with_timeout(5s), bDirect);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection failed and relay unavailable");

  connectNodes(*f.b, *f.boot);
  connectNodes(*f.a, *f.boot);
  // b's reservation on the bootnode comes from autorelay a little after it connected.
  // An attempt whose circuit dial outlived its deadline can leave the circuit up for the
  // next attempt, which then finds a connection and has nothing to log.
  ::testing::internal::CaptureStdout();
  bool alreadyUp = false;
  bool connected = waitUntil(
      [&] {
        alreadyUp = f.a->host->connectedness(f.b->host->id()) != p2p::Connectedness::NotConnected;
        st = f.a->connect(Context::background().with_timeout(3s), bDirect);
        return st.has_value();
      },
      30s);
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << st.error().message();
  if (!alreadyUp) {
    EXPECT_NE(out.find("[RELAY] Connected to " + f.b->PeerID().substr(0, 16) + "... via circuit relay"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(f.a->host->connectedness(f.b->host->id()), p2p::Connectedness::Limited);
  for (const auto& addr : f.a->host->connection_addrs(f.b->host->id())) EXPECT_TRUE(addr.is_circuit());
}

TEST(Connect, OwnAddressSucceedsAndBadTextFails) {
  auto n = makeNode("connect-self");
  EXPECT_TRUE(n->connect(Context::background().with_timeout(2s), fullAddr(*n)));
  auto st = n->ConnectPeer(Context::background().with_timeout(2s), "not-a-multiaddr");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to connect to peer: ")) << st.error().message();
  retire(n);
}

}  // namespace
}  // namespace quorvane::node
