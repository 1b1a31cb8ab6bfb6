#include "p2p/ids/keys.h"

#include <gtest/gtest.h>

#include "p2p/ids/encoding.h"
#include "p2p/ids/peer_id.h"

namespace quorvane::p2p {
namespace {

using encoding::hex_decode;
using encoding::hex_encode;

// RFC 8032, section 7.1, test 1 (empty message).
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

constexpr std::string_view kKeyProto =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Ed25519, SeedGivesRfcPublicKeyAndSignature) {
  auto key = Ed25519PrivateKey::from_seed(*hex_decode(kRfcSeed));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(hex_encode(key->public_key()), kRfcPub);
  auto sig = key->sign({});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex_encode(*sig), kRfcSig);
  // The helper accepts the seed alone and the 64-byte raw form alike.
  EXPECT_EQ(hex_encode(*ed25519_sign(key->raw(), {})), kRfcSig);
  EXPECT_TRUE(ed25519_verify(*hex_decode(kRfcPub), {}, *hex_decode(kRfcSig)));
}

TEST(Ed25519, VerifyRejectsTamperingAndWrongSizes) {
  auto key = *Ed25519PrivateKey::generate();
  auto msg = encoding::as_bytes("1.2.3\nabcdef");
  auto sig = *key.sign(msg);
  auto pub = key.public_key();
  EXPECT_TRUE(ed25519_verify(pub, msg, sig));
  auto bad_sig = sig;
  bad_sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, msg, bad_sig));
  EXPECT_FALSE(ed25519_verify(pub, encoding::as_bytes("1.2.3\nabcdeg"), sig));
  auto other = *Ed25519PrivateKey::generate();
  EXPECT_FALSE(ed25519_verify(other.public_key(), msg, sig));
  EXPECT_FALSE(ed25519_verify(std::span(pub).first(31), msg, sig));
  EXPECT_FALSE(ed25519_verify(pub, msg, std::span(sig).first(63)));
  EXPECT_FALSE(ed25519_sign(std::vector<std::uint8_t>(31), msg));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = *Ed25519PrivateKey::generate();
  auto b = *Ed25519PrivateKey::generate();
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(*Ed25519PrivateKey::from_raw(a.raw()) == a);
}

TEST(PrivateKeyProtobuf, UnmarshalsTheVectorAndMarshalsItBack) {
  auto bytes = *hex_decode(kKeyProto);
  auto key = Ed25519PrivateKey::unmarshal(bytes);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->marshal(), bytes);
  EXPECT_EQ(PeerId::from_private_key(*key).to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(hex_encode(key->marshal_public_key()), "08011220" + hex_encode(key->public_key()));
}

TEST(PrivateKeyProtobuf, RawBase64IsTheIdentityFileForm) {
  auto key = *Ed25519PrivateKey::unmarshal(*hex_decode(kKeyProto));
  std::string text = key.raw_base64();
  EXPECT_EQ(text.size(), 88u);
  EXPECT_EQ(*encoding::base64_decode(text), std::vector<std::uint8_t>(key.raw().begin(), key.raw().end()));
  auto back = Ed25519PrivateKey::from_raw_base64(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == key);
}

TEST(PrivateKeyProtobuf, BadFormsGiveClearErrors) {
  auto good = *hex_decode(kKeyProto);
  auto raw = std::vector<std::uint8_t>(good.begin() + 4, good.end());
  auto mismatched = raw;
  mismatched[40] ^= 1;  // public half no longer belongs to the seed
  auto legacy = raw;
  legacy.insert(legacy.end(), raw.begin() + 32, raw.end());  // 96-byte form, redundant public key
  auto legacy_bad = legacy;
  legacy_bad[95] ^= 1;

  EXPECT_TRUE(Ed25519PrivateKey::from_raw(legacy));
  struct Case {
    std::string name;
    Result<Ed25519PrivateKey> got;
    std::string error;
  } cases[] = {
      {"empty raw key", Ed25519PrivateKey::from_raw({}), "expected ed25519 data size to be 64 or 96, got 0"},
      {"short raw key", Ed25519PrivateKey::from_raw(std::span(raw).first(63)),
       "expected ed25519 data size to be 64 or 96, got 63"},
      {"mismatched halves", Ed25519PrivateKey::from_raw(mismatched), "ed25519 public key does not match its seed"},
      {"bad legacy form", Ed25519PrivateKey::from_raw(legacy_bad), "expected redundant ed25519 public key to be redundant"},
      {"secp256k1 type", Ed25519PrivateKey::unmarshal(*hex_decode("08021201ff")), "invalid or unsupported key type"},
      {"truncated protobuf", Ed25519PrivateKey::unmarshal(std::span(good).first(30)),
       "failed to unmarshal private key: field 2 longer than the message"},
      {"no data field", Ed25519PrivateKey::unmarshal(*hex_decode("0801")),
       "failed to unmarshal private key: missing key data"},
      {"not base64", Ed25519PrivateKey::from_raw_base64("not base64!"), "illegal base64 data at input byte 3"},
      {"base64 of nothing", Ed25519PrivateKey::from_raw_base64(""), "expected ed25519 data size to be 64 or 96, got 0"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
}

TEST(PublicKeyProtobuf, DecodesTypeAndChecksEd25519Size) {
  auto key = *Ed25519PrivateKey::generate();
  auto pk = unmarshal_public_key(key.marshal_public_key());
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->type, KeyType::Ed25519);
  EXPECT_EQ(pk->data, std::vector<std::uint8_t>(key.public_key().begin(), key.public_key().end()));
  EXPECT_FALSE(unmarshal_public_key(*hex_decode("0801120401020304")));
  EXPECT_FALSE(unmarshal_public_key(*hex_decode("0809120401020304")));
}

}  // namespace
}  // namespace quorvane::p2p
