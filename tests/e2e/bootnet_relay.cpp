// `connect`'s relay fallback: two ordinary nodes on separate segments cannot dial each
// other; the console's connectpeer reaches the other one through a circuit of the
// bootnode, which sits on both segments. With the bootnode gone the fallback is not
// available and the console says so.
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;

TEST(BootnetRelay, ConnectFallsBackToACircuitThroughTheBootnode) {
  Net net;
  auto scratch = scratch_dir("bootnet_relay");
  QNode boot = makeQNode(net, scratch, "boot", 0x03, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x31, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x32, 2, 12);
  const std::string bootOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  b.start(bootOnSegment2);
  ASSERT_TRUE(b.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << b.dump();
  a.start(boot.addr(), /*console=*/true);
  ASSERT_TRUE(a.waitLine("Interactive mode enabled")) << a.dump();
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << a.dump();
  ASSERT_TRUE(a.waitLine("[BOOTNODE MONITOR] Bootnode connection established!", 10s)) << a.dump();

  // b's reservation on the bootnode is taken by its relay client shortly after it
  // connected; until then the circuit is refused and the command fails.
  const std::string target = b.addr();
  ASSERT_TRUE(eventually(
      [&] {
        int before = a.count("Connection error:") + a.count("Successfully connected to peer");
        a.command("connectpeer " + target);
        eventually([&] { return a.count("Connection error:") + a.count("Successfully connected to peer") > before; },
                   25s);
        return a.count("Successfully connected to peer") > 0;
      },
      60s))
      << a.dump();
  EXPECT_TRUE(a.waitLine("[CONNECT] Attempting to connect to: " + target)) << a.dump();
  EXPECT_TRUE(a.waitLine("[RELAY] Connected to " + shortId(b.peerId) + "... via circuit relay")) << a.dump();

  // Without the bootnode: the direct dial fails and there is no relay to fall back on.
  boot.proc->kill();
  ASSERT_TRUE(a.waitLine("[BOOTNODE MONITOR] All bootnodes disconnected!", 10s)) << a.dump();
  const int errorsBefore = a.count("connection failed and relay unavailable");
  a.command("connectpeer " + target);
  ASSERT_TRUE(eventually([&] { return a.count("connection failed and relay unavailable") > errorsBefore; }, 30s))
      << a.dump();
  EXPECT_TRUE(a.waitLine("Connection error: failed to connect to peer: connection failed and relay unavailable"))
      << a.dump();
}
