// The bootnode monitor: a lost bootnode is reported once, reconnection attempts follow
// the back-off schedule (0, 2, 4, 6 ... s of delay, each started on the first 2 s pass
// after the previous attempt), and a bootnode that comes back with the same identity and
// port is reconnected, registered with and fetched from, after which the schedule
// starts again from 0.
#include <iostream>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;

namespace {

// Waits for the first attempt line numbered `n` and returns when it was seen (polled
// every 100 ms).
std::optional<Clock::time_point> attemptSeen(const QNode& node, int n, std::chrono::milliseconds timeout) {
  const std::string line = "[BOOTNODE MONITOR] Attempting reconnection (attempt " + std::to_string(n) + ")...";
  if (!eventually([&] { return node.count(line) > 0; }, timeout)) return std::nullopt;
  return Clock::now();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool reachable(const std::string& host) {
  auto r = http(host, "GET", "http://127.0.0.1:8080/api/nodeinfo");
  auto v = quorvane::json::parse(r.body);
  return r.status == 200 && v && (*v)["bootnode_connected"] == true;
}

}  // namespace

TEST(BootnetReconnect, BackOffReconnectAndReset) {
  Net net;
  auto scratch = scratch_dir("bootnet_reconnect");
  QNode boot = makeQNode(net, scratch, "boot", 0x02, 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", 0x21, 1, 11);

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  a.start(boot.addr());
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << a.dump();
  ASSERT_TRUE(a.waitLine("[BOOTNODE MONITOR] Bootnode connection established!", 10s)) << a.dump();
  ASSERT_TRUE(eventually([&] { return reachable("na"); }, 10s));

  // Lost: the line once, then attempts 1..4 with growing gaps.
  auto lostAt = Clock::now();
  boot.proc->kill();
  ASSERT_TRUE(a.waitLine("[BOOTNODE MONITOR] All bootnodes disconnected! Will attempt reconnection...", 10s))
      << a.dump();
  std::vector<Clock::time_point> at;
  for (int n = 1; n <= 4; ++n) {
    auto t = attemptSeen(a, n, 20s);
    ASSERT_TRUE(t) << "attempt " << n << "\n" << a.dump();
    at.push_back(*t);
  }
  EXPECT_LT(seconds(at[0] - lostAt), 5.0);
  for (int n = 1; n < 4; ++n) {
    double gap = seconds(at[n] - at[n - 1]);
    double delay = 2.0 * n;  // the delay of attempt n+1
    std::cout << "attempt " << n + 1 << " came " << gap << " s after attempt " << n << "\n";
    EXPECT_GE(gap, delay - 0.3) << "gap before attempt " << n + 1;
    EXPECT_LE(gap, delay + 3.5) << "gap before attempt " << n + 1;
  }
  EXPECT_EQ(a.count("[BOOTNODE MONITOR] All bootnodes disconnected!"), 1);
  EXPECT_GE(a.count("[BOOTNODE MONITOR] Reconnection attempt 3 failed, will retry..."), 1);
  EXPECT_FALSE(reachable("na"));

  // Back with the same identity and port: reconnect, register, fetch.
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  auto restartedAt = Clock::now();
  ASSERT_TRUE(a.waitLine("[BOOTNODE MONITOR] Successfully reconnected to bootnode!", 60s)) << a.dump();
  std::cout << "reconnected " << seconds(Clock::now() - restartedAt) << " s after the restart\n";
  EXPECT_TRUE(a.waitLine("[BOOTNODE MONITOR] Re-registered with bootnode", 15s)) << a.dump();
  EXPECT_TRUE(a.waitLine("[BOOTNODE MONITOR] Fetched peer list from bootnode", 15s)) << a.dump();
  EXPECT_TRUE(boot.waitLine("[PEER REGISTRY] Registered peer " + shortId(a.peerId), 15s)) << boot.dump();
  EXPECT_TRUE(eventually([&] { return reachable("na"); }, 10s));
  EXPECT_TRUE(eventually([&] { return a.count("[BOOTNODE MONITOR] Bootnode connection established!") == 2; }, 10s));

  // The schedule starts again from 0: attempt 1 follows the loss at once.
  const int attemptsOfOne = a.count("(attempt 1)...");
  lostAt = Clock::now();
  boot.proc->kill();
  ASSERT_TRUE(eventually([&] { return a.count("(attempt 1)...") > attemptsOfOne; }, 10s)) << a.dump();
  EXPECT_LT(seconds(Clock::now() - lostAt), 5.0);
  EXPECT_EQ(a.count("[BOOTNODE MONITOR] All bootnodes disconnected!"), 2);
}
