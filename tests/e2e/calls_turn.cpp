// The TURN server of a bootnode that knows its public IP (told by an IP-echo fake over
// HTTPS), driven by coturn's client tools from other hosts of the segment: UDP and TCP
// allocations for two user names, a wrong password refused, one authentication line per
// request and never the password in the output, no relaying to the bootnode's own
// loopback. A bootnode on listen port 4001 serves TURN on 14001; one that learns no public
// IP serves none.
#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "ip_echo.h"

using namespace bootnet_e2e;

namespace {

const std::string kTurnPassword = "turn-test-password-1";

}  // namespace

TEST(CallsTurn, BootnodeServesTurnWithAnyUserAndTheSharedPassword) {
  if (access("/usr/bin/turnutils_uclient", X_OK) != 0) GTEST_SKIP() << "coturn's client tools are not installed";
  Net net;
  auto scratch = scratch_dir("calls_turn");
  QNode boot = makeQNode(net, scratch, "boot", 0x07, 1, 2, true);
  QNode other = makeQNode(net, scratch, "other", 0x08, 1, 3, true);  // listens on 4001
  QNode dark = makeQNode(net, scratch, "dark", 0x09, 1, 4, true);    // learns no public IP
  other.extraArgs = {"-listenport", "4001"};
  for (auto [host, index] : {std::pair{"echo", 30}, {"tc", 40}, {"tpeer", 41}}) {
    net.add_host(host);
    net.attach(host, 1, index);
  }
  auto echo = startIpEcho("echo", "198.18.1.30", "", scratch);  // each bootnode learns its own address
  ASSERT_TRUE(echo.ready);
  const auto cert = echo.cert;

  setenv("QUORVANE_IP_ECHO_SERVICES", "198.18.1.30:8443", 1);
  setenv("QUORVANE_CA_FILE", cert.c_str(), 1);
  setenv("QUORVANE_TURN_PASSWORD", kTurnPassword.c_str(), 1);
  boot.start();
  other.start();
  unsetenv("QUORVANE_IP_ECHO_SERVICES");
  unsetenv("QUORVANE_CA_FILE");
  // The dark bootnode asks an echo service that is not there.
  setenv("QUORVANE_IP_ECHO_SERVICES", "198.18.1.31:8443", 1);
  dark.start();
  unsetenv("QUORVANE_IP_ECHO_SERVICES");
  unsetenv("QUORVANE_TURN_PASSWORD");
  ASSERT_TRUE(boot.waitLine("[TURN] Server started on 198.18.1.2:64545", 30s)) << boot.dump();
  EXPECT_TRUE(other.waitLine("[TURN] Server started on 198.18.1.3:14001", 30s)) << other.dump();

  Proc peer("tpeer", "tpeer", {"turnutils_peer", "-L", "198.18.1.41", "-p", "3480"});
  auto client = [&](const std::string& user, const std::string& password, bool tcp) {
    std::vector<std::string> argv{"ip", "netns", "exec", "tc", "turnutils_uclient", "-u", user, "-w", password,
                                  "-p", "64545", "-e", "198.18.1.41", "-r", "3480", "-n", "20", "-m", "1"};
    if (tcp) argv.push_back("-t");
    argv.push_back("198.18.1.2");
    return run(argv, 60s);
  };
  auto udp = client("alice", kTurnPassword, false);
  EXPECT_EQ(udp.status, 0) << udp.out;
  EXPECT_NE(udp.out.find("Total lost packets 0"), std::string::npos) << udp.out;
  auto tcp = client("bob", kTurnPassword, true);
  EXPECT_EQ(tcp.status, 0) << tcp.out;
  EXPECT_NE(tcp.out.find("Total lost packets 0"), std::string::npos) << tcp.out;
  auto wrong = client("carol", "not-the-password-xx", false);
  EXPECT_EQ(wrong.status, 255) << wrong.out;

  EXPECT_TRUE(boot.waitLine("[TURN] Auth request from 198.18.1.40:")) << boot.dump();
  EXPECT_GE(boot.count("(user: alice)"), 1);
  EXPECT_GE(boot.count("(user: bob)"), 1);
  EXPECT_EQ(boot.count(kTurnPassword), 0) << "the password is never printed";

  // A peer on the bootnode's own loopback is not relayed to: no packet comes back.
  Proc inside("inside", "boot", {"turnutils_peer", "-L", "127.0.0.1", "-p", "3481"});
  {
    std::vector<std::string> argv{"ip", "netns", "exec", "tc", "turnutils_uclient", "-u", "dave", "-w",
                                  kTurnPassword, "-p", "64545", "-e", "127.0.0.1", "-r", "3481", "-n", "5",
                                  "-m", "1", "198.18.1.2"};
    auto loop = run(argv, 60s);
    EXPECT_EQ(loop.out.find("Total lost packets 0 "), std::string::npos) << loop.out;
    EXPECT_TRUE(loop.status != 0 || loop.out.find("Total lost packets 5") != std::string::npos) << loop.out;
  }

  // Without a public IP: the bootnode runs, no TURN line, nothing bound on 64545.
  ASSERT_TRUE(dark.waitLine("[PUBLIC IP] Warning: Could not detect public IP", 60s)) << dark.dump();
  ASSERT_TRUE(dark.waitLine("[ADMIN] Bootnode started successfully", 30s)) << dark.dump();
  EXPECT_EQ(dark.count("[TURN] Server started"), 0) << dark.dump();
  auto sockets = run({"ip", "netns", "exec", "dark", "ss", "-Hlnua"}, 10s);
  EXPECT_EQ(sockets.out.find(":64545"), std::string::npos) << sockets.out;
}
