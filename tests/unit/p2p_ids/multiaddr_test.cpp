#include "p2p/ids/multiaddr.h"

#include <gtest/gtest.h>

#include "p2p/ids/encoding.h"

namespace quorvane::p2p {
namespace {

using encoding::hex_decode;
using encoding::hex_encode;

constexpr std::string_view kPeer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view kRelay = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";

Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message());
  return m ? *m : Multiaddr();
}

TEST(Multiaddr, BinaryVectors) {
  auto peer_hex = hex_encode(PeerId::parse(kPeer)->bytes());
  struct Case {
    std::string text, hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", "047f00000191020fa1cd03"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/dns4/boot.test/tcp/443/wss", "3609626f6f742e74657374060" "1bbde03"},
      {"/dnsaddr/boot.test", "3809626f6f742e74657374"},
      {"/p2p/" + std::string(kPeer), "a50326" + peer_hex},
      {"/p2p-circuit", "a202"},
      {"/ip6/2001:db8::1/udp/9", "2920010db800000000000000000000000191020009"},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "2900000000000000000000ffff01020304060001"},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       "0401020304910201bbcd03d103d203221220c3ab8ff13720e8ad9047dd39466b3c8974e592c2fa383d4a3960714caef0c4f2"},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.test/http", "04010203040601bbc003c1030c6578616d706c652e74657374e003"},
      {"/dns/h.test/udp/1/webrtc-direct", "3506682e74657374910200019802"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer) + "/p2p-circuit", "040102030406000" "1a50326" + peer_hex + "a202"},
  };
  for (const auto& c : cases) {
    auto m = ma(c.text);
    EXPECT_EQ(hex_encode(m.to_bytes()), c.hex) << c.text;
    auto back = Multiaddr::from_bytes(*hex_decode(c.hex));
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(back->to_string(), c.text);
    EXPECT_EQ(*back, m);
  }
}

TEST(Multiaddr, TextIsCanonical) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/ip4/10.0.0.1/tcp/54545/", "/ip4/10.0.0.1/tcp/54545"},                  // trailing slash
      {"/ip6/2001:DB8:0:0:0:0:0:1/udp/9", "/ip6/2001:db8::1/udp/9"},
      {"/ip6/2001:db8:0:1:0:0:0:1/tcp/1", "/ip6/2001:db8:0:1::1/tcp/1"},        // longest zero run
      {"/ip6/2001:db8:0:1:1:1:1:1/tcp/1", "/ip6/2001:db8:0:1:1:1:1:1/tcp/1"},   // single zero not shortened
      {"/ip6/::ffff:1.2.3.4/tcp/1", "/ip6/::ffff:1.2.3.4/tcp/1"},
      {"/ip6/::/tcp/0", "/ip6/::/tcp/0"},
      {"/ipfs/" + std::string(kPeer), "/p2p/" + std::string(kPeer)},
      {"/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6", "/p2p/" + std::string(kPeer)},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g",
       "/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/uEiDDq4_xNyDorZBH3TlGazyJdOWSwvo4PUo5YHFMrvDE8g"},
      {"/ip4/1.2.3.4/tcp/443/tls/sni/example.test/http", "/ip4/1.2.3.4/tcp/443/tls/sni/example.test/http"},
      {"/ip4/1.2.3.4/tcp/80/ws/noise", "/ip4/1.2.3.4/tcp/80/ws/noise"},
      {"/dns6/h.test/tcp/1/https", "/dns6/h.test/tcp/1/https"},
      {"/dns/h.test/udp/1/webrtc-direct", "/dns/h.test/udp/1/webrtc-direct"},
      {"/ip4/1.2.3.4/tcp/65535", "/ip4/1.2.3.4/tcp/65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ma(c.in).to_string(), c.out) << c.in;
    EXPECT_EQ(fmt::format("{}", ma(c.in)), c.out);
  }
}

TEST(Multiaddr, PeerAndAccessors) {
  auto direct = ma("/ip4/198.18.0.5/tcp/4001/p2p/" + std::string(kPeer));
  ASSERT_TRUE(direct.peer_id());
  EXPECT_EQ(direct.peer_id()->to_base58(), kPeer);
  EXPECT_EQ(direct.without_peer().to_string(), "/ip4/198.18.0.5/tcp/4001");
  EXPECT_EQ(direct.ip4(), "198.18.0.5");
  EXPECT_EQ(direct.ip(), "198.18.0.5");
  EXPECT_EQ(direct.tcp_port(), 4001);
  EXPECT_FALSE(direct.udp_port());
  EXPECT_FALSE(direct.ip6());
  EXPECT_FALSE(direct.is_circuit());

  // A relayed address names the relay inside and the target last.
  auto circuit = ma("/ip4/198.18.0.1/tcp/4001/p2p/" + std::string(kRelay) + "/p2p-circuit/p2p/" + std::string(kPeer));
  EXPECT_TRUE(circuit.is_circuit());
  EXPECT_EQ(circuit.peer_id()->to_base58(), kPeer);
  EXPECT_EQ(circuit.without_peer().to_string(), "/ip4/198.18.0.1/tcp/4001/p2p/" + std::string(kRelay) + "/p2p-circuit");
  EXPECT_EQ(circuit.decapsulate_code(proto::kP2pCircuit).peer_id()->to_base58(), kRelay);

  auto bare = ma("/ip4/1.2.3.4/tcp/1");
  EXPECT_FALSE(bare.peer_id());
  EXPECT_EQ(bare.without_peer(), bare);
  EXPECT_FALSE(ma("/p2p/" + std::string(kPeer) + "/p2p-circuit").peer_id());  // /p2p/ not last

  auto six = ma("/ip6/fe80::1/udp/5/quic-v1");
  EXPECT_EQ(six.ip6(), "fe80::1");
  EXPECT_EQ(six.ip(), "fe80::1");
  EXPECT_EQ(six.udp_port(), 5);
  EXPECT_FALSE(six.ip4());
  EXPECT_TRUE(six.has(proto::kQuicV1));
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  auto base = ma("/ip4/1.2.3.4/tcp/1");
  auto peer = ma("/p2p/" + std::string(kPeer));
  auto full = base.encapsulate(peer);
  EXPECT_EQ(full.to_string(), "/ip4/1.2.3.4/tcp/1/p2p/" + std::string(kPeer));
  EXPECT_EQ(full.decapsulate(peer), base);
  EXPECT_EQ(full.decapsulate(ma("/tcp/1")).to_string(), "/ip4/1.2.3.4");
  EXPECT_EQ(full.decapsulate(ma("/tcp/2")), full);  // not present: unchanged
  EXPECT_EQ(full.decapsulate(Multiaddr()), full);
  auto twice = ma("/ip4/1.2.3.4/tcp/1/p2p-circuit/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(twice.decapsulate(base).to_string(), "/ip4/1.2.3.4/tcp/1/p2p-circuit");  // last occurrence
  auto enc = base.encapsulate(std::string_view("/p2p-circuit"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->to_string(), "/ip4/1.2.3.4/tcp/1/p2p-circuit");
  EXPECT_FALSE(base.encapsulate(std::string_view("p2p-circuit")));
  EXPECT_EQ(Multiaddr().to_string(), "");
  EXPECT_TRUE(Multiaddr().empty());
}

TEST(Multiaddr, BadTextsGiveClearErrors) {
  struct Case {
    std::string text, cause;
  } cases[] = {
      {"", "empty multiaddr"},
      {"/", "empty multiaddr"},
      {"ip4/1.2.3.4", "must begin with /"},
      {"/ip4/1.2.3.4/foo/1", "unknown protocol \"foo\""},
      {"/ip4//tcp/1", "failed to parse ip4 addr: "},
      {"/ip4/1.2.3.4/tcp", "unexpected end of multiaddr: tcp needs a value"},
      {"/ip4/1.2.3.4/tcp/", "unexpected end of multiaddr: tcp needs a value"},
      {"/ip4/1.2.3.4/tcp/65536", "failed to parse port addr: 65536 is greater than 65535"},
      {"/ip4/1.2.3.4/udp/99999999999999999999", "failed to parse port addr: 99999999999999999999 is greater than 65535"},
      {"/ip4/1.2.3.4/tcp/-1", "failed to parse port addr: \"-1\" is not a number"},
      {"/ip4/1.2.3.4/tcp/8o", "failed to parse port addr: \"8o\" is not a number"},
      {"/ip4/1.2.3/tcp/1", "failed to parse ip4 addr: 1.2.3"},
      {"/ip4/256.1.1.1/tcp/1", "failed to parse ip4 addr: 256.1.1.1"},
      {"/ip4/01.2.3.4/tcp/1", "failed to parse ip4 addr: 01.2.3.4"},
      {"/ip4/1.2.3.4.5/tcp/1", "failed to parse ip4 addr: 1.2.3.4.5"},
      {"/ip4/::1/tcp/1", "failed to parse ip4 addr: ::1"},
      {"/ip6/1.2.3.4/tcp/1", "failed to parse ip6 addr: 1.2.3.4"},
      {"/ip6/fe80::1%eth0/tcp/1", "failed to parse ip6 addr: fe80::1%eth0"},
      {"/ip4/1.2.3.4/tcp/1/p2p/notapeer", "failed to parse p2p addr: failed to parse peer ID: "},
      {"/ip4/1.2.3.4/tcp/1/p2p", "unexpected end of multiaddr: p2p needs a value"},
      {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
      {"/ip4/1.2.3.4/tcp/1/\n", "unknown protocol \"\\x0a\""},
  };
  for (const auto& c : cases) {
    auto r = Multiaddr::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("failed to parse multiaddr \"")) << msg;
    EXPECT_NE(msg.find(c.cause), std::string::npos) << c.text << " gave: " << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << "raw newline in: " << msg;
  }
}

TEST(Multiaddr, BadBinaryForms) {
  struct Case {
    std::string name, hex, cause;
  } cases[] = {
      {"empty", "", "empty multiaddr"},
      {"unknown code", "ff01", "no protocol with code 255"},
      {"short ip4", "047f0000", "ip4 value runs past the end"},
      {"missing port", "047f00000106", "tcp value runs past the end"},
      {"var length past end", "3605626f6f74", "dns4 value of 5 bytes runs past the end"},
      {"bad p2p hash", "a503021102", "failed to parse p2p addr"},
      {"slash in dns", "3603612f62", "dns4 value cannot contain '/'"},
      {"truncated code", "a5", "bad protocol code"},
  };
  for (const auto& c : cases) {
    auto r = Multiaddr::from_bytes(*hex_decode(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("invalid multiaddr bytes: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.cause), std::string::npos) << c.name << " gave: " << r.error().message();
  }
}

TEST(Multiaddr, FromComponentsChecksValues) {
  EXPECT_TRUE(Multiaddr::from_components({{proto::kIp4, {127, 0, 0, 1}}, {proto::kTcp, {0x0f, 0xa1}}}));
  EXPECT_FALSE(Multiaddr::from_components({{proto::kIp4, {127, 0, 0}}}));
  EXPECT_FALSE(Multiaddr::from_components({{9999, {}}}));
  EXPECT_FALSE(Multiaddr::from_components({{proto::kP2pCircuit, {1}}}));
}

}  // namespace
}  // namespace quorvane::p2p
