// The TURN server's authentication and library lines.

#include <gtest/gtest.h>

#include "node/calls/turn_lines.h"

namespace quorvane::node {
namespace {

TEST(TurnLines, AuthAnswersEveryUserWithThePasswordAndNeverPrintsIt) {
  p2p::TurnOptions opts;
  setTurnHooks(opts, "secret-password-20ch");
  ::testing::internal::CaptureStdout();
  auto alice = opts.auth({.user = "alice", .realm = "quorvane", .client_addr = "198.18.1.5:40000"});
  auto forged = opts.auth({.user = "bob\n[TURN] fake", .realm = "quorvane", .client_addr = "198.18.1.6:1"});
  opts.log(p2p::TurnLogLevel::Info, "turn", "allocation created");
  opts.log(p2p::TurnLogLevel::Warn, "turn", "slow client");
  opts.log(p2p::TurnLogLevel::Error, "turn", "read failed");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(alice, "secret-password-20ch");
  EXPECT_EQ(forged, "secret-password-20ch");
  EXPECT_EQ(out,
            "[TURN] Auth request from 198.18.1.5:40000 (user: alice)\n"
            "[TURN] Auth request from 198.18.1.6:1 (user: bob\\x0a[TURN] fake)\n"
            "[TURN] [turn] allocation created\n"
            "[TURN] [turn] WARN: slow client\n"
            "[TURN] [turn] ERROR: read failed\n");
  EXPECT_EQ(out.find("secret-password"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::node
