// U256 text forms, RLP and the contract ABI: published vectors, round trips on a table of
// values, and decoding of hostile input.
#include <gtest/gtest.h>

#include "chain/abi.h"
#include "chain/keccak.h"
#include "chain/rlp.h"
#include "chain/u256.h"

namespace quorvane::chain {
namespace {

using abi::Type;
using abi::Value;

Bytes hex(std::string_view h) { return from_hex(h).value(); }
U256 dec(std::string_view d) { return U256::from_decimal(d).value(); }

const char* const kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(ChainU256, DecimalAndHexRoundTrips) {
  struct Case {
    const char* decimal;
    const char* hex;
  };
  for (auto c : {Case{"0", "0x0"}, Case{"1", "0x1"}, Case{"255", "0xff"}, Case{"18446744073709551615", "0xffffffffffffffff"},
                 Case{"18446744073709551616", "0x10000000000000000"},
                 Case{"1000000000000000000000", "0x3635c9adc5dea00000"},  // 1000 tokens
                 Case{"10000000000000000000000000000000000000000", "0x1d6329f1c35ca4bfabb9f5610000000000"},
                 Case{kMax, "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}}) {
    auto v = U256::from_decimal(c.decimal);
    ASSERT_TRUE(v) << c.decimal;
    EXPECT_EQ(v->to_decimal(), c.decimal);
    EXPECT_EQ(v->to_hex_quantity(), c.hex);
    EXPECT_EQ(U256::from_hex(c.hex).value(), *v);
    EXPECT_EQ(U256::from_be_bytes(v->to_be_bytes()).value(), *v);
  }
  for (const char* bad : {"", "-1", "+1", "1.5", "1e18", " 1", "0x10",
                          "115792089237316195423570985008687907853269984665640564039457584007913129639936"}) {
    EXPECT_FALSE(U256::from_decimal(bad).has_value()) << bad;
  }
  EXPECT_FALSE(U256::from_hex("0x1" + std::string(64, '0')).has_value());
  EXPECT_TRUE(U256::from_hex("0x" + std::string(80, '0') + "1").has_value());  // leading zeros are fine
}

TEST(ChainU256, Arithmetic) {
  U256 two64 = dec("18446744073709551616");
  EXPECT_EQ(U256(~0ull) + U256(1), two64);
  EXPECT_EQ(two64 - U256(1), U256(~0ull));
  EXPECT_EQ((two64 * two64).to_decimal(), "340282366920938463463374607431768211456");
  EXPECT_EQ(U256::max() + U256(1), U256(0));
  EXPECT_FALSE(U256::checked_add(U256::max(), U256(1)));
  EXPECT_FALSE(U256::checked_mul(U256::max(), 2));
  EXPECT_EQ(two64.low64(), 0u);
  EXPECT_FALSE(two64.fits_u64());
  EXPECT_EQ(two64.bit_length(), 65);
  EXPECT_LT(U256(5), two64);
}

TEST(ChainRlp, PublishedVectors) {
  using rlp::Item;
  struct Case {
    Item item;
    const char* hex;
  };
  std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
  std::vector<Case> cases = {
      {Item::string("dog"), "83646f67"},
      {Item::list({Item::string("cat"), Item::string("dog")}), "c88363617483646f67"},
      {Item::string(""), "80"},
      {Item::list({}), "c0"},
      {Item::uint(0), "80"},
      {Item::string(ByteView(hex("00"))), "00"},
      {Item::uint(15), "0f"},
      {Item::uint(1024), "820400"},
      {Item::list({Item::list({}), Item::list({Item::list({})}), Item::list({Item::list({}), Item::list({Item::list({})})})}),
       "c7c0c1c0c3c0c1c0"},
      {Item::string(lorem),
       "b8384c6f72656d20697073756d20646f6c6f722073697420616d65742c20636f6e7365637465747572206164697069736963696e6720656c6974"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(rlp::encode(c.item)), c.hex);
    auto back = rlp::decode(hex(c.hex));
    ASSERT_TRUE(back) << c.hex << ": " << back.error().message();
    // Integers decode as their byte strings, which is what they encode to.
    EXPECT_EQ(rlp::encode(*back), rlp::encode(c.item));
  }
}

TEST(ChainRlp, LongPayloadsRoundTrip) {
  using rlp::Item;
  for (size_t n : {55u, 56u, 255u, 256u, 70000u}) {
    Item s = Item::string(ByteView(Bytes(n, 0xab)));
    Item l = Item::list(std::vector<Item>(n / 8 + 1, Item::string("abcdefg")));
    for (const auto& item : {s, l}) {
      auto back = rlp::decode(rlp::encode(item));
      ASSERT_TRUE(back) << n;
      EXPECT_EQ(*back, item);
    }
  }
}

TEST(ChainRlp, RejectsNonCanonicalAndTruncatedInput) {
  for (const char* bad : {"8100",          // single byte below 0x80 wrapped
                          "b800",          // long form for a short string
                          "b90001" "00",   // length with leading zero
                          "83646f",        // truncated
                          "c883636174",    // list shorter than declared
                          "83646f6700",    // trailing byte
                          "bf0fffffffffffffff"}) {  // absurd length
    EXPECT_FALSE(rlp::decode(hex(bad)).has_value()) << bad;
  }
  // Deep nesting is refused instead of exhausting the stack.
  rlp::Item deep = rlp::Item::list({});
  for (int i = 0; i < 100; ++i) deep = rlp::Item::list({deep});
  EXPECT_FALSE(rlp::decode(rlp::encode(deep)).has_value());
}

// ---- ABI ----

std::vector<Type> types(std::initializer_list<const char*> texts) {
  std::vector<Type> out;
  for (auto t : texts) out.push_back(Type::parse(t).value());
  return out;
}

TEST(ChainAbi, SolidityDocumentationVectors) {
  {
    auto enc = abi::encode(types({"uint32", "bool"}), {Value::uint(69), Value::boolean(true)});
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(*enc),
              "0000000000000000000000000000000000000000000000000000000000000045"
              "0000000000000000000000000000000000000000000000000000000000000001");
  }
  {
    auto enc = abi::encode(types({"bytes", "bool", "uint256[]"}),
                           {Value::bytes(to_bytes("dave")), Value::boolean(true),
                            Value::list({Value::uint(1), Value::uint(2), Value::uint(3)})});
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(*enc),
              "0000000000000000000000000000000000000000000000000000000000000060"
              "0000000000000000000000000000000000000000000000000000000000000001"
              "00000000000000000000000000000000000000000000000000000000000000a0"
              "0000000000000000000000000000000000000000000000000000000000000004"
              "6461766500000000000000000000000000000000000000000000000000000000"
              "0000000000000000000000000000000000000000000000000000000000000003"
              "0000000000000000000000000000000000000000000000000000000000000001"
              "0000000000000000000000000000000000000000000000000000000000000002"
              "0000000000000000000000000000000000000000000000000000000000000003");
  }
  {
    auto t = types({"uint256", "uint32[]", "bytes10", "bytes"});
    std::vector<Value> v = {Value::uint(0x123), Value::list({Value::uint(0x456), Value::uint(0x789)}),
                            Value::bytes(to_bytes("1234567890")), Value::bytes(to_bytes("Hello, world!"))};
    auto enc = abi::encode(t, v);
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(*enc),
              "0000000000000000000000000000000000000000000000000000000000000123"
              "0000000000000000000000000000000000000000000000000000000000000080"
              "3132333435363738393000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000000000000000000000e0"
              "0000000000000000000000000000000000000000000000000000000000000002"
              "0000000000000000000000000000000000000000000000000000000000000456"
              "0000000000000000000000000000000000000000000000000000000000000789"
              "000000000000000000000000000000000000000000000000000000000000000d"
              "48656c6c6f2c20776f726c642100000000000000000000000000000000000000");
    EXPECT_EQ(abi::decode(t, *enc).value(), v);
  }
  {
    auto t = types({"uint256[][]", "string[]"});
    std::vector<Value> v = {
        Value::list({Value::list({Value::uint(1), Value::uint(2)}), Value::list({Value::uint(3)})}),
        Value::strings({"one", "two", "three"})};
    auto enc = abi::encode(t, v);
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(function_selector("g(uint256[][],string[])")), "2289b18c");
    EXPECT_EQ(to_hex(*enc),
              "0000000000000000000000000000000000000000000000000000000000000040"
              "0000000000000000000000000000000000000000000000000000000000000140"
              "0000000000000000000000000000000000000000000000000000000000000002"
              "0000000000000000000000000000000000000000000000000000000000000040"
              "00000000000000000000000000000000000000000000000000000000000000a0"
              "0000000000000000000000000000000000000000000000000000000000000002"
              "0000000000000000000000000000000000000000000000000000000000000001"
              "0000000000000000000000000000000000000000000000000000000000000002"
              "0000000000000000000000000000000000000000000000000000000000000001"
              "0000000000000000000000000000000000000000000000000000000000000003"
              "0000000000000000000000000000000000000000000000000000000000000003"
              "0000000000000000000000000000000000000000000000000000000000000060"
              "00000000000000000000000000000000000000000000000000000000000000a0"
              "00000000000000000000000000000000000000000000000000000000000000e0"
              "0000000000000000000000000000000000000000000000000000000000000003"
              "6f6e650000000000000000000000000000000000000000000000000000000000"
              "0000000000000000000000000000000000000000000000000000000000000003"
              "74776f0000000000000000000000000000000000000000000000000000000000"
              "0000000000000000000000000000000000000000000000000000000000000005"
              "7468726565000000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(abi::decode(t, *enc).value(), v);
  }
}

TEST(ChainAbi, RoundTripTable) {
  Address addr{};
  for (size_t i = 0; i < addr.size(); ++i) addr[i] = static_cast<std::uint8_t>(0xf0 + i);
  std::string long_text(1000, 'x');
  long_text[999] = 'y';
  struct Case {
    const char* type;
    Value value;
  };
  std::vector<Case> cases = {
      {"address", Value::address(addr)},
      {"bool", Value::boolean(false)},
      {"bool", Value::boolean(true)},
      {"uint8", Value::uint(255)},
      {"uint256", Value::uint(0)},
      {"uint256", Value::uint(dec("18446744073709551621"))},  // 2^64 + 5
      {"uint256", Value::uint(U256::max())},
      {"string", Value::string("")},
      {"string", Value::string("alice.tovr")},
      {"string", Value::string(std::string(32, 'a'))},  // exactly one word
      {"string", Value::string(long_text)},
      {"string", Value::string(std::string("\0\xff\n", 3))},
      {"string[]", Value::strings({})},
      {"string[]", Value::strings({"", "a", "", long_text})},
      {"bytes32", Value::bytes(Bytes(32, 0x11))},
      {"(string,uint256,bool)", Value::list({Value::string("12D3KooW"), Value::uint(1700000000), Value::boolean(true)})},
      {"(address,string)[]", Value::list({Value::list({Value::address(addr), Value::string("a")}),
                                          Value::list({Value::address({}), Value::string("")})})},
      {"uint8[3]", Value::list({Value::uint(1), Value::uint(2), Value::uint(3)})},
      {"string[2]", Value::strings({"left", "right"})},
  };
  for (const auto& c : cases) {
    auto t = Type::parse(c.type);
    ASSERT_TRUE(t) << c.type;
    EXPECT_EQ(t->canonical(), c.type);
    // Alone and between two static neighbours, so offsets are exercised.
    for (const auto& [ts, vs] : {std::pair{std::vector<Type>{*t}, std::vector<Value>{c.value}},
                                 std::pair{std::vector<Type>{Type::uint(), *t, Type::boolean()},
                                           std::vector<Value>{Value::uint(7), c.value, Value::boolean(true)}}}) {
      auto enc = abi::encode(ts, vs);
      ASSERT_TRUE(enc) << c.type << ": " << enc.error().message();
      EXPECT_EQ(enc->size() % 32, 0u);
      auto dec_values = abi::decode(ts, *enc);
      ASSERT_TRUE(dec_values) << c.type << ": " << dec_values.error().message();
      EXPECT_EQ(*dec_values, vs) << c.type;
    }
  }
}

TEST(ChainAbi, EncoderRefusesMismatchedValues) {
  EXPECT_FALSE(abi::encode(types({"uint8"}), {Value::uint(256)}).has_value());
  EXPECT_FALSE(abi::encode(types({"address"}), {Value::string("0x00")}).has_value());
  EXPECT_FALSE(abi::encode(types({"string"}), {Value::bytes({})}).has_value());
  EXPECT_FALSE(abi::encode(types({"bytes32"}), {Value::bytes(Bytes(31, 0))}).has_value());
  EXPECT_FALSE(abi::encode(types({"uint8[2]"}), {Value::list({Value::uint(1)})}).has_value());
  auto e = abi::encode(types({"string", "bool"}), {Value::string("a")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "argument count mismatch: got 1 for 2");
  for (const char* bad : {"uint7", "uint264", "int256x", "bytes33", "bytes0", "string[0]", "()", "(uint256", "tuple"}) {
    EXPECT_FALSE(Type::parse(bad).has_value()) << bad;
  }
}

TEST(ChainAbi, DecoderRefusesHostileData) {
  auto w = [](std::string_view tail) { return std::string(64 - tail.size(), '0') + std::string(tail); };
  struct Case {
    const char* what;
    const char* type;
    std::string data;
  };
  std::vector<Case> cases = {
      {"empty", "bool", ""},
      {"short word", "uint256", "00"},
      {"bool of 2", "bool", w("2")},
      {"uint8 of 256", "uint8", w("100")},
      {"offset past end", "string", w("40")},
      {"offset beyond 64 bits", "string", "ff" + w("20").substr(2)},
      {"length past end", "string", w("20") + w("21") + std::string(64, '6')},
      {"huge array", "string[]", w("20") + w("ffffffffffff")},
      {"array elements past end", "uint256[]", w("20") + w("3") + w("1")},
  };
  // A string[] whose 2000 element offsets all point at the same 3000-byte string: each
  // copy is legal on its own, together they would materialise 6 MB from 70 kB.
  std::string bomb = w("20") + w(fmt::format("{:x}", 2000));
  for (int i = 0; i < 2000; ++i) bomb += w(fmt::format("{:x}", 2000 * 32));
  bomb += w(fmt::format("{:x}", 3000)) + std::string(3008 * 2, 'a');
  cases.push_back({"shared-offset bomb", "string[]", bomb});
  for (const auto& c : cases) {
    auto r = abi::decode(types({c.type}), hex(c.data));
    EXPECT_FALSE(r.has_value()) << c.what;
  }
  auto empty = abi::decode(types({"bool"}), {});
  EXPECT_EQ(empty.error().message(), "abi: attempting to unmarshall an empty string while arguments are expected");
}

TEST(ChainAbi, ContractFromJsonAndEvents) {
  const char* json_abi = R"([
    {"type":"constructor","inputs":[]},
    {"constant":true,"inputs":[{"name":"_owner","type":"address"}],"name":"balanceOf",
     "outputs":[{"name":"balance","type":"uint256"}],"type":"function"},
    {"inputs":[{"name":"s","type":"tuple[]","components":[{"name":"a","type":"string"},{"name":"b","type":"uint8"}]}],
     "name":"put","outputs":[],"stateMutability":"nonpayable","type":"function"},
    {"anonymous":false,"inputs":[{"indexed":false,"name":"domain","type":"string"},
      {"indexed":false,"name":"peerId","type":"string"},{"indexed":false,"name":"timestamp","type":"uint256"}],
     "name":"DomainRegistered","type":"event"},
    {"anonymous":false,"inputs":[{"indexed":true,"name":"name","type":"string"}],"name":"DomainRemoved","type":"event"},
    {"anonymous":false,"inputs":[{"indexed":true,"name":"from","type":"address"},{"indexed":true,"name":"to","type":"address"},
      {"indexed":false,"name":"value","type":"uint256"}],"name":"Transfer","type":"event"}
  ])";
  auto c = abi::Contract::parse(json_abi);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->functions().size(), 2u);
  EXPECT_EQ(c->function("balanceOf")->state_mutability, "view");
  EXPECT_EQ(c->function("put")->signature, "put((string,uint8)[])");

  auto call = c->pack("balanceOf", {Value::address({})});
  ASSERT_TRUE(call);
  EXPECT_EQ(to_hex(ByteView(*call).first(4)), "70a08231");
  EXPECT_EQ(c->pack("nothing", {}).error().message(), "method 'nothing' not found");

  // DomainRegistered: everything in the data.
  auto data = abi::encode(types({"string", "string", "uint256"}),
                          {Value::string("alice.tovr"), Value::string("12D3KooWPeer"), Value::uint(1700000000)})
                  .value();
  const auto* reg = c->event("DomainRegistered");
  EXPECT_EQ(reg->topic, keccak256(std::string_view("DomainRegistered(string,string,uint256)")));
  std::vector<Hash32> topics{reg->topic};
  auto values = c->unpack_event("DomainRegistered", topics, data).value();
  EXPECT_EQ(values[0].as_string(), "alice.tovr");
  EXPECT_EQ(values[2].as_uint(), U256(1700000000));

  // DomainRemoved: the name is only present as its hash.
  Hash32 name_topic = abi::encode_topic(Type::string(), Value::string("alice.tovr")).value();
  EXPECT_EQ(name_topic, keccak256(std::string_view("alice.tovr")));
  std::vector<Hash32> removed{c->event("DomainRemoved")->topic, name_topic};
  auto r = c->unpack_event("DomainRemoved", removed, {}).value();
  EXPECT_EQ(r[0].as_bytes(), Bytes(name_topic.begin(), name_topic.end()));

  // Transfer: indexed addresses from topics, value from data, in input order.
  Address from{}, to{};
  from[19] = 1;
  to[19] = 2;
  std::vector<Hash32> tt{c->event("Transfer")->topic, abi::encode_topic(Type::address(), Value::address(from)).value(),
                         abi::encode_topic(Type::address(), Value::address(to)).value()};
  auto t = c->unpack_event("Transfer", tt, abi::encode({Type::uint()}, {Value::uint(5)}).value()).value();
  EXPECT_EQ(t[0].as_address(), from);
  EXPECT_EQ(t[1].as_address(), to);
  EXPECT_EQ(t[2].as_uint(), U256(5));
  // A log of another event, or with missing topics, is refused.
  EXPECT_FALSE(c->unpack_event("Transfer", removed, {}).has_value());
  EXPECT_FALSE(c->unpack_event("Transfer", std::vector<Hash32>{tt[0]}, {}).has_value());
}

}  // namespace
}  // namespace quorvane::chain
