#include "p2p/ids/encoding.h"

#include <gtest/gtest.h>

namespace quorvane::p2p::encoding {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base58, KnownTextsAndLeadingZeros) {
  struct Case {
    Bytes in;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0}, "1"},
      {{0, 0, 1}, "112"},
      {bytes_of("hello world"), "StV1DL6CwTryKyV"},
      {{0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "11233QC4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.in), c.text);
    auto back = base58_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.in) << c.text;
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  for (std::string_view bad : {"0", "O", "I", "l", "abc+", "12 3"}) {
    auto r = base58_decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().contains("invalid base58 character")) << r.error().message();
  }
  EXPECT_EQ(base58_decode("1110").error().message(), "invalid base58 character '0' at position 3");
}

TEST(Base32, Rfc4648VectorsLowerCaseUnpadded) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""}, {"f", "my"}, {"fo", "mzxq"}, {"foo", "mzxw6"}, {"foob", "mzxw6yq"},
               {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base32_encode(as_bytes(c.in)), c.out);
    auto back = base32_decode(c.out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes_of(c.in));
  }
  EXPECT_EQ(*base32_decode("MZXW6"), bytes_of("foo"));
  EXPECT_FALSE(base32_decode("mzxw1"));   // '1' is not base32
  EXPECT_FALSE(base32_decode("m"));       // impossible length
  EXPECT_FALSE(base32_decode("mzx"));
}

TEST(Base64, StandardWithPaddingAndUrlSafeWithout) {
  struct Case {
    std::string_view in, std, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.in)), c.std);
    EXPECT_EQ(base64url_encode(as_bytes(c.in)), c.url);
    EXPECT_EQ(*base64_decode(c.std), bytes_of(c.in));
    EXPECT_EQ(*base64url_decode(c.url), bytes_of(c.in));
  }
  EXPECT_EQ(*base64_decode("Zm9v\r\nYmFy"), bytes_of("foobar"));
}

TEST(Base64, MalformedTextNamesTheOffendingByte) {
  struct Case {
    std::string_view in, error;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},      // padding missing
      {"Z===", "illegal base64 data at input byte 1"},    // too much padding
      {"Zg=a", "illegal base64 data at input byte 3"},    // data after padding
      {"Zm9v!A==", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"-_8=", "illegal base64 data at input byte 0"},    // URL alphabet in standard text
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(Hex, RoundTripAndErrors) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Varint, EncodesAndRefusesNonMinimalOrLongForms) {
  struct Case {
    std::uint64_t v;
    Bytes enc;
  } cases[] = {{0, {0x00}}, {1, {0x01}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {421, {0xa5, 0x03}}, {290, {0xa2, 0x02}}};
  for (const auto& c : cases) {
    Bytes out;
    put_uvarint(out, c.v);
    EXPECT_EQ(out, c.enc);
    std::size_t pos = 0;
    EXPECT_EQ(*read_uvarint(out, pos), c.v);
    EXPECT_EQ(pos, out.size());
  }
  std::size_t pos = 0;
  EXPECT_FALSE(read_uvarint(Bytes{0x80, 0x00}, pos));  // non-minimal zero tail
  pos = 0;
  EXPECT_FALSE(read_uvarint(Bytes{0x80}, pos));        // truncated
  pos = 0;
  EXPECT_FALSE(read_uvarint(Bytes(10, 0xff), pos));    // longer than 9 bytes
}

}  // namespace
}  // namespace quorvane::p2p::encoding
