// The virtual LAN's decisions: addresses from peer IDs, which inbound packets are
// delivered, what an outbound packet is looked up by, which announcements count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/lan/tun_manager.h"
#include "p2p/ids/peer_id.h"

using namespace quorvane;
using namespace quorvane::node;

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

p2p::PeerId peerFromHex(const std::string& multihashHex) { return p2p::PeerId::from_bytes(fromHex(multihashHex)).value(); }

// An IPv4 header of `size` bytes (at least 20) with the given IHL and addresses.
std::vector<std::uint8_t> ipv4(std::size_t size, int ihl, IPv4 src, IPv4 dst, int version = 4) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = static_cast<std::uint8_t>(version << 4 | ihl);
  if (size >= 20) {
    p[9] = 17;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
  }
  return p;
}

}  // namespace

TEST(PeerIdToIp, FirstDigestByteOfTheMultihashBytes) {
  // Expected bytes computed with an independent SHA-256 over the multihash bytes.
  struct Case {
    const char* multihash;
    std::uint8_t x;
  } cases[] = {
      {"12200a02000000000000000000000000000000000000000000000000000000000000", 1},    // digest starts 00
      {"12201f00000000000000000000000000000000000000000000000000000000000000", 1},    // digest starts 01
      {"1220b600000000000000000000000000000000000000000000000000000000000000", 255},  // digest starts ff
      {"12205f01000000000000000000000000000000000000000000000000000000000000", 37},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peerIDToIP(peerFromHex(c.multihash)), (IPv4{10, 0, 0, c.x})) << c.multihash;
  }
  // An Ed25519 identity: the 38 multihash bytes give 223; hashing its text would give 234.
  auto id = p2p::PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq").value();
  EXPECT_EQ(ipText(peerIDToIP(id)), "10.0.0.223");
}

TEST(InboundPacket, RejectionsInOrder) {
  const IPv4 a{10, 0, 0, 5}, b{10, 0, 0, 9};
  struct Case {
    std::vector<std::uint8_t> packet;
    std::optional<std::string> why;
  } cases[] = {
      {std::vector<std::uint8_t>(1, 0x45), "handleStream packet too small: 1 bytes"},
      {std::vector<std::uint8_t>(19, 0x45), "handleStream packet too small: 19 bytes"},
      {ipv4(40, 0, a, b, 6), "handleStream dropping non-IPv4 packet (version=6, likely IPv6 link-local)"},
      {ipv4(20, 4, a, b), "handleStream invalid IHL=4 words"},
      {ipv4(40, 15, a, b), "handleStream packet too small for IHL=60 bytes, got 40"},
      {ipv4(20, 5, a, b), std::nullopt},
      {ipv4(60, 15, a, b), std::nullopt},
      {ipv4(1500, 5, a, b), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inboundRejection(c.packet), c.why) << c.packet.size() << " bytes";
}

TEST(PacketLines, HexPrefixIsTheFirstTwentyBytesInLowerCase) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hexPrefix(std::span(all).subspan(0xf0)), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(hexPrefix(std::span(all).subspan(0x09, 20)), "090a0b0c0d0e0f101112131415161718191a1b1c");
  EXPECT_EQ(hexPrefix(all).size(), 40u) << "cut at 20 bytes";
  EXPECT_EQ(hexPrefix({}), "");
}

TEST(OutboundPacket, DestinationIsBytes16To19WhateverTheVersion) {
  EXPECT_FALSE(outboundDestination(std::vector<std::uint8_t>(19, 0x45)));
  EXPECT_EQ(outboundDestination(ipv4(20, 5, {10, 0, 0, 5}, {10, 0, 0, 9})), (IPv4{10, 0, 0, 9}));
  // IPv6: bytes 16-19 lie inside the source address (bytes 8-23).
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  for (int i = 8; i < 24; ++i) v6[i] = static_cast<std::uint8_t>(0xf0 + i - 8);
  EXPECT_EQ(outboundDestination(v6), (IPv4{0xf8, 0xf9, 0xfa, 0xfb}));
}

TEST(RouteOutput, AlreadyExistsForms) {
  EXPECT_TRUE(isRouteAlreadyExists("RTNETLINK answers: File exists\n"));
  EXPECT_TRUE(isRouteAlreadyExists("The object already exists."));
  EXPECT_TRUE(isRouteAlreadyExists("route already exists"));
  EXPECT_FALSE(isRouteAlreadyExists("Cannot find device \"quorvane0\""));
  EXPECT_FALSE(isRouteAlreadyExists(""));
}

TEST(ParseIPv4, OnlyDottedDecimal) {
  EXPECT_EQ(parseIPv4("10.0.0.5"), (IPv4{10, 0, 0, 5}));
  EXPECT_EQ(parseIPv4("255.255.255.255"), (IPv4{255, 255, 255, 255}));
  for (const char* bad : {"", "localhost", "10.0.0.5; id", "10.0.0", "10.0.0.5.1", "256.0.0.1", " 10.0.0.5",
                          "10.0.0.5\n", "10.0.0.-1", "1e1.0.0.1", "::1", "10..0.5", "010.0.0.5"}) {
    EXPECT_FALSE(parseIPv4(bad)) << bad;
  }
}

TEST(Announcement, CountsOnlyTheAuthorsOwnDerivedAddress) {
  auto author = p2p::PeerId::parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq").value();
  auto other = peerFromHex("1220b600000000000000000000000000000000000000000000000000000000000000");
  const std::string self = author.str();

  auto ok = judgeAnnouncement(encodeAnnouncement({self, "10.0.0.223"}), author);
  EXPECT_EQ(ok.address, (IPv4{10, 0, 0, 223}));
  EXPECT_TRUE(ok.logLine.empty());
  EXPECT_EQ(encodeAnnouncement({self, "10.0.0.223"}), "{\"peerId\":\"" + self + "\",\"ip\":\"10.0.0.223\"}");

  // Another peer's address, or an IPv6 one: dropped with a line.
  for (const char* ip : {"10.0.0.255", "fe80::1", "10.0.0.223x"}) {
    auto v = judgeAnnouncement(encodeAnnouncement({self, ip}), author);
    EXPECT_FALSE(v.address) << ip;
    EXPECT_NE(v.logLine.find("not the address of its peer ID"), std::string::npos) << ip;
  }
  // Naming another peer, or malformed: skipped without a line.
  for (const std::string& payload : {encodeAnnouncement({other.str(), "10.0.0.255"}), std::string("{\"peerId\":"),
                                     std::string("[]"), std::string("{\"peerId\":\"" + self + "\",\"ip\":5}"),
                                     encodeAnnouncement({"not-a-peer", "10.0.0.223"})}) {
    auto v = judgeAnnouncement(payload, author);
    EXPECT_FALSE(v.address) << payload;
    EXPECT_TRUE(v.logLine.empty()) << payload;
  }
  // A line never carries the peer's raw control characters.
  auto v = judgeAnnouncement(encodeAnnouncement({self, "10.0.0.1\n[TUN] forged"}), author);
  EXPECT_EQ(v.logLine.find('\n'), std::string::npos);
}
