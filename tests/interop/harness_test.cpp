// The JSON-lines driver against js-libp2p alone: when a host interop test fails, this
// one tells whether the reference side and the driver work at all.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "p2p/ids/encoding.h"
#include "p2p/ids/peer_id.h"

namespace quorvane::interop {
namespace {

using p2p::encoding::as_bytes;
using p2p::encoding::hex_encode;

TEST(JsHarness, TwoReferencePeersDialEchoAndStop) {
  auto missing = JsPeer::missing_prerequisites();
  ASSERT_TRUE(missing.empty()) << missing;

  auto a = JsPeer::start(JsPeer::named("A", std::string(64, 'a')));
  ASSERT_TRUE(a) << a.error().message();
  auto b = JsPeer::start(JsPeer::named("B"));
  ASSERT_TRUE(b) << b.error().message();
  // The known identity of seed aa..aa, through our own peer-ID code.
  EXPECT_EQ((*a)->peer_id(), "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq");
  ASSERT_TRUE(p2p::PeerId::parse((*b)->peer_id()));
  EXPECT_TRUE((*a)->addrs()[0].starts_with("/ip4/127.0.0.1/tcp/"));

  auto dial = (*b)->cmd({{"cmd", "dial"}, {"addr", (*a)->addrs()[0]}});
  ASSERT_TRUE(dial) << dial.error().message();
  EXPECT_EQ((*dial)["peer"], (*a)->peer_id());
  auto echo = (*b)->cmd({{"cmd", "echo"}, {"addr", (*a)->addrs()[0]}, {"hex", hex_encode(as_bytes("ping?"))}});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ((*echo)["hex"], hex_encode(as_bytes("ping?")));

  // A failing command comes back as an error, not a hang.
  auto bad = (*b)->cmd(
      {{"cmd", "dial"}, {"addr", "/ip4/127.0.0.1/tcp/1/p2p/12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"}}, 10s);
  EXPECT_FALSE(bad);

  pid_t pid = (*a)->pid();
  (*a)->stop();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, gone
  EXPECT_FALSE((*a)->cmd({{"cmd", "addrs"}}, 2s));
}

}  // namespace
}  // namespace quorvane::interop
