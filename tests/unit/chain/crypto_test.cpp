// Keccak-256, selectors, EIP-55 text, the lenient address rule, secp256k1 keys and
// EIP-155 signing, checked against published vectors.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>

#include "chain/address.h"
#include "chain/keccak.h"
#include "chain/secp256k1.h"
#include "chain/transaction.h"
#include "chain/wallet.h"

namespace quorvane::chain {
namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }

TEST(ChainKeccak, PublishedDigests) {
  EXPECT_EQ(to_hex(keccak256(std::string_view(""))), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(to_hex(keccak256(std::string_view("abc"))), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // 200 bytes of 0xa3: more than one 136-byte block.
  Bytes block(200, 0xa3);
  EXPECT_EQ(to_hex(keccak256(block)), "3a57666b048777f2c953dc4456f45a2588e1cb6f2da760122d530ac2ce607d4a");
}

TEST(ChainKeccak, SelectorsAndEventTopics) {
  struct Case {
    const char* signature;
    const char* selector;
  };
  for (auto c : {Case{"transfer(address,uint256)", "a9059cbb"}, Case{"balanceOf(address)", "70a08231"},
                 Case{"claim()", "4e71d92d"}, Case{"approve(address,uint256)", "095ea7b3"},
                 Case{"baz(uint32,bool)", "cdcd77c0"}}) {
    EXPECT_EQ(to_hex(function_selector(c.signature)), c.selector) << c.signature;
  }
  EXPECT_EQ(to_hex(keccak256(std::string_view("Transfer(address,address,uint256)"))),
            "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
}

TEST(ChainAddress, Eip55Vectors) {
  for (const char* text : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                           "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                           "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
                           "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26"}) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Address a = address_from_text_lenient(lower);
    std::string expect(text);
    // All-lower and all-upper vectors are the checksum of addresses whose hash leaves the
    // letters in that case; the mixed ones must come out exactly.
    EXPECT_EQ(checksum_address(a), expect) << text;
    EXPECT_TRUE(parse_address_strict(text).has_value()) << text;
  }
  // One flipped letter breaks the checksum of a mixed-case text.
  EXPECT_FALSE(parse_address_strict("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD").has_value());
  EXPECT_FALSE(parse_address_strict("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeA").has_value());
  EXPECT_TRUE(parse_address_strict("0x5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED").has_value());
}

TEST(ChainAddress, LenientConversion) {
  struct Case {
    const char* text;
    const char* expect;  // 40 hex digits
  };
  for (auto c : {
           Case{"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED", "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"},
           Case{"", "0000000000000000000000000000000000000000"},
           Case{"0x", "0000000000000000000000000000000000000000"},
           Case{"0xabc", "0000000000000000000000000000000000000abc"},  // odd: "0abc"
           Case{"0x1234zz5678", "0000000000000000000000000000000000001234"},  // stops at "zz"
           Case{"0x12345g", "0000000000000000000000000000000000001234"},      // "5g" is not a pair
           // 21 bytes: only the last 20 are kept.
           Case{"0x00112233445566778899aabbccddeeff0011223344", "112233445566778899aabbccddeeff0011223344"},
       }) {
    EXPECT_EQ(to_hex(address_from_text_lenient(c.text)), c.expect) << c.text;
  }
}

TEST(ChainKeys, KnownAddresses) {
  struct Case {
    const char* key;
    const char* address;
  };
  for (auto c : {Case{"0000000000000000000000000000000000000000000000000000000000000001",
                      "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"},
                 Case{"0000000000000000000000000000000000000000000000000000000000000002",
                      "0x2B5AD5c4795c026514f8317c7a215E218DcCD6cF"},
                 Case{"4f3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d",
                      "0x90F8bf6A479f320ead074411a4B0e7944Ea8c9C1"}}) {
    auto k = PrivateKey::from_hex(c.key);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(checksum_address(k->address()), c.address);
    EXPECT_EQ(k->hex(), c.key);
  }
  // Zero and the curve order are not keys; neither are texts of the wrong form.
  for (const char* bad : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                          "0x4f3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d", "abc",
                          "zz3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d"}) {
    EXPECT_FALSE(PrivateKey::from_hex(bad).has_value()) << bad;
  }
}

TEST(ChainTransaction, Eip155PublishedExample) {
  LegacyTransaction tx;
  tx.nonce = 9;
  tx.gas_price = U256(20'000'000'000ull);
  tx.gas_limit = 21000;
  tx.to = address_from_text_lenient("0x3535353535353535353535353535353535353535");
  tx.value = U256::from_decimal("1000000000000000000").value();
  auto key = PrivateKey::from_hex("4646464646464646464646464646464646464646464646464646464646464646").value();

  EXPECT_EQ(to_hex(eip155_signing_hash(tx, 1)), "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  auto signed_tx = sign_eip155(tx, 1, key);
  ASSERT_TRUE(signed_tx);
  EXPECT_EQ(to_hex(signed_tx->raw),
            "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939"
            "bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297f"
            "b1966a3b6d83");
  EXPECT_EQ(signed_tx->hash, keccak256(signed_tx->raw));

  auto back = recover_eip155_sender(signed_tx->raw);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->from, key.address());
  EXPECT_EQ(back->chain_id, U256(1));
  EXPECT_EQ(back->tx.nonce, 9u);
}

TEST(ChainTransaction, ChainIdIsBoundIntoTheSignature) {
  LegacyTransaction tx;
  tx.nonce = 0;
  tx.gas_price = 1;
  tx.gas_limit = 100000;
  tx.to = address_from_text_lenient("0x01");
  tx.data = hex("a9059cbb");
  auto key = PrivateKey::from_hex("4646464646464646464646464646464646464646464646464646464646464646").value();
  for (std::uint64_t id : {1ull, 1337ull, 4'294'967'295ull, 0xffff'ffff'ffffull}) {
    auto s = sign_eip155(tx, id, key).value();
    auto back = recover_eip155_sender(s.raw).value();
    EXPECT_EQ(back.chain_id, U256(id));
    EXPECT_EQ(back.from, key.address());
  }
  EXPECT_NE(sign_eip155(tx, 1, key)->hash, sign_eip155(tx, 1337, key)->hash);
}

TEST(ChainWallet, DerivationIsShaOfTheRawKey) {
  std::array<std::uint8_t, 64> raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  auto w = deriveEVMWallet(raw);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->private_key, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108");
  auto k = PrivateKey::from_hex(w->private_key).value();
  EXPECT_EQ(w->address, checksum_address(k.address()));
  // Same identity, same wallet.
  EXPECT_EQ(deriveEVMWallet(raw)->address, w->address);

  EXPECT_FALSE(deriveEVMWallet(std::span<const std::uint8_t>(raw.data(), 32)).has_value());
  EXPECT_TRUE(deriveEVMWallet(std::span<const std::uint8_t>(raw.data(), 32)).error().contains("failed to get raw key"));
}

TEST(ChainWallet, ScalarWithLeadingZeroByteKeepsSixtyFourDigits) {
  std::array<std::uint8_t, 64> raw{};
  for (std::uint32_t n = 0;; ++n) {
    std::memcpy(raw.data(), &n, sizeof n);
    std::array<std::uint8_t, 32> d{};
    SHA256(raw.data(), raw.size(), d.data());
    if (d[0] == 0) break;
  }
  auto w = deriveEVMWallet(raw).value();
  EXPECT_EQ(w.private_key.size(), 64u);
  EXPECT_TRUE(w.private_key.starts_with("00"));
}

}  // namespace
}  // namespace quorvane::chain
