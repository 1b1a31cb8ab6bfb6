#include "p2p/ids/peer_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "p2p/ids/encoding.h"

namespace quorvane::p2p {
namespace {

constexpr std::string_view kVectorId = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr std::string_view kVectorCid = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";
constexpr std::string_view kQmId = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

std::vector<std::uint8_t> seed_of(std::uint8_t b) { return std::vector<std::uint8_t>(32, b); }

TEST(PeerId, VectorRoundTripsBetweenBase58AndCid) {
  auto id = PeerId::parse(kVectorId);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->to_base58(), kVectorId);
  EXPECT_EQ(id->to_cid(), kVectorCid);
  EXPECT_EQ(id->bytes().size(), 38u);
  EXPECT_EQ(id->bytes()[0], 0x00);  // identity multihash
  EXPECT_EQ(id->bytes()[1], 0x24);

  auto from_cid = PeerId::parse(kVectorCid);
  ASSERT_TRUE(from_cid) << from_cid.error().message();
  EXPECT_EQ(*from_cid, *id);
  std::string upper(kVectorCid);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(*PeerId::parse(upper), *id);  // 'B' multibase is upper-case base32

  auto again = PeerId::from_bytes(id->bytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
}

// Parsed base58 text is kept as the ID's text: it must be exactly the encoding of the
// bytes it decodes to, for inline-key IDs and hashed ones alike.
TEST(PeerId, ParsedBase58TextIsTheEncodingOfItsBytes) {
  for (std::string_view text : {kVectorId, kQmId, std::string_view("12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz")}) {
    auto id = PeerId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_base58(), encoding::base58_encode(id->bytes())) << text;
    EXPECT_EQ(*PeerId::from_bytes(id->bytes()), *id) << text;
  }
}

// A thread remembers the last ID it parsed: whatever comes in between, each text must give
// its own ID again, and a text one character off must not be taken for the remembered one.
TEST(PeerId, RepeatedParsesGiveEachTextItsOwnId) {
  const std::string other = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
  std::string oneOff(kVectorId);
  oneOff.back() = oneOff.back() == 'q' ? 'r' : 'q';
  for (std::string_view text : {kVectorId, kVectorId, std::string_view(other), kVectorId, kVectorCid, kQmId, kVectorId}) {
    auto id = PeerId::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->bytes(), *encoding::base58_decode(id->to_base58())) << text;
    if (text != kVectorCid) EXPECT_EQ(id->to_base58(), text);
  }
  auto near = PeerId::parse(oneOff);
  EXPECT_TRUE(!near || near->to_base58() == oneOff) << "the remembered ID came back for other text";
  EXPECT_FALSE(PeerId::parse(""));
}

TEST(PeerId, KnownSeedsGiveKnownIds) {
  struct Case {
    std::uint8_t seed_byte;
    std::string_view id;
  } cases[] = {{0x11, "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"},
               {0xaa, "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq"}};
  for (const auto& c : cases) {
    auto key = *Ed25519PrivateKey::from_seed(seed_of(c.seed_byte));
    EXPECT_EQ(PeerId::from_private_key(key).to_base58(), c.id);
    EXPECT_EQ(PeerId::from_ed25519_public_key(key.public_key()).to_base58(), c.id);
    EXPECT_EQ(PeerId::from_raw_private_key(key.raw())->to_base58(), c.id);
    EXPECT_EQ(PeerId::from_public_key_protobuf(key.marshal_public_key())->to_base58(), c.id);
    EXPECT_EQ(c.id.size(), 52u);
  }
}

TEST(PeerId, InlineKeyIsRecoverable) {
  auto key = *Ed25519PrivateKey::generate();
  auto id = PeerId::from_private_key(key);
  auto pub = id.ed25519_public_key();
  ASSERT_TRUE(pub);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), key.public_key().begin()));
  EXPECT_TRUE(id.matches_public_key(key.marshal_public_key()));
  EXPECT_FALSE(id.matches_public_key(Ed25519PrivateKey::generate()->marshal_public_key()));

  // A sha2-256 ID carries no key.
  auto qm = PeerId::parse(kQmId);
  ASSERT_TRUE(qm) << qm.error().message();
  EXPECT_EQ(qm->to_base58(), kQmId);
  EXPECT_EQ(qm->bytes()[0], 0x12);
  EXPECT_FALSE(qm->public_key());
  EXPECT_EQ(qm->to_cid(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  EXPECT_EQ(*PeerId::parse(qm->to_cid()), *qm);
}

TEST(PeerId, LongKeysAreHashedWithSha256) {
  // A public-key protobuf longer than 42 bytes (an RSA key's size) is not inlined.
  std::vector<std::uint8_t> proto = {0x08, 0x00, 0x12, 0x40};
  proto.resize(proto.size() + 64, 0x5a);
  auto id = PeerId::from_public_key_protobuf(proto);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->bytes().size(), 34u);
  EXPECT_EQ(id->bytes()[0], 0x12);
  EXPECT_TRUE(id->to_base58().starts_with("Qm"));
  EXPECT_TRUE(id->matches_public_key(proto));
}

TEST(PeerId, ShortIdOrderingAndHashing) {
  auto a = *PeerId::parse("12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz");
  auto b = *PeerId::parse("12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq");
  auto q = *PeerId::parse(kQmId);
  EXPECT_EQ(a.short_id(), "12D3KooWPqT2nMDS");
  EXPECT_EQ(PeerId().short_id(), "");
  EXPECT_TRUE(PeerId().empty());
  EXPECT_LT(a, b);
  EXPECT_LT(b, q);  // '1' sorts before 'Q' as text
  std::vector<PeerId> ids = {q, b, a};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<PeerId>{a, b, q}));
  std::unordered_set<PeerId> set = {a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(PeerId(), a);
  EXPECT_EQ(fmt::format("{}", a), a.to_base58());
}

TEST(PeerId, BadTextsGiveClearErrors) {
  std::string id(kVectorId);
  struct Case {
    std::string name, text, error;  // error: a part of the message
  } cases[] = {
      {"empty", "", "failed to parse peer ID: empty peer ID"},
      {"bad base58 character", "12D3KooW0tg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
       "failed to parse peer ID: invalid base58 character '0' at position 8"},
      {"one character short", id.substr(0, 51), "multihash length inconsistent"},
      {"one character long", id + "a", "multihash length inconsistent"},
      {"too short", "1", "failed to parse peer ID: multihash too short. must be >= 2 bytes"},
      // A libp2p-key CID over 0x11 0x02 0xab 0xcd: a sha1 multihash, not a peer ID hash.
      {"unsupported multihash",
       "b" + encoding::base32_encode(std::vector<std::uint8_t>{0x01, 0x72, 0x11, 0x02, 0xab, 0xcd}),
       "multihash code 0x11 is not a peer ID hash (identity or sha2-256)"},
      {"sha256 of wrong length", "Qm" + std::string(10, 'a'), ""},
      {"cid of another codec", "bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi",
       "failed to parse peer ID: can't convert CID of type \"dag-pb\" to a peer ID"},
      {"bad base32", "bafz0000", "failed to parse peer ID: invalid base32 character '0' at position 3"},
      {"unknown multibase", "x12345", ""},
      {"name instead of an ID", "alice.tovr", ""},
      {"newline injected", std::string(kVectorId.substr(0, 20)) + "\n", ""},
  };
  for (const auto& c : cases) {
    auto r = PeerId::parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("failed to parse peer ID: ")) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().contains(c.error)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << c.name;
  }
}

TEST(PeerId, FromBytesRejectsNonPeerHashes) {
  EXPECT_FALSE(PeerId::from_bytes({}));
  EXPECT_FALSE(PeerId::from_bytes(std::vector<std::uint8_t>{0x00, 0x00}));        // identity without a key
  std::vector<std::uint8_t> long_identity = {0x00, 43};
  long_identity.resize(45, 1);
  EXPECT_FALSE(PeerId::from_bytes(long_identity));                                 // over 42 inline bytes
  EXPECT_FALSE(PeerId::from_ed25519_public_key(std::vector<std::uint8_t>(31)));
}

}  // namespace
}  // namespace quorvane::p2p
