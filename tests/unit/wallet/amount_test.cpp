// Typed token amounts to base units: exact decimal scaling and the accepted forms.

#include "node/wallet/amount.h"

#include <gtest/gtest.h>

namespace quorvane::node {
namespace {

struct Case {
  const char* text;
  const char* units;  // nullptr: not an amount
};

TEST(TokenAmount, ConvertsExactlyAndRefusesWhatIsNoAmount) {
  const Case cases[] = {
      // Values a binary float would miss.
      {"1.5", "1500000000000000000"},
      {"0.1", "100000000000000000"},
      {"2.1", "2100000000000000000"},
      {"0.13", "130000000000000000"},
      {"1234567890.123456789", "1234567890123456789000000000"},
      // Below one base unit truncates toward zero.
      {"1e-19", "0"},
      {"0.0000000000000000019", "1"},
      {"1e-18", "1"},
      {"1e-999999999", "0"},
      {"-1e-19", "0"},
      // Accepted forms.
      {"+3", "3000000000000000000"},
      {".5", "500000000000000000"},
      {"5.", "5000000000000000000"},
      {"2e3", "2000000000000000000000"},
      {"2E+3", "2000000000000000000000"},
      {"25e-1", "2500000000000000000"},
      {"1p4", "16000000000000000000"},
      {"1_000", "1000000000000000000000"},
      {"0x10", "16000000000000000000"},
      {"0X_ff", "255000000000000000000"},
      {"0x1e2", "482000000000000000000"},
      {"0x1p-1", "500000000000000000"},
      {"0x.8", "500000000000000000"},
      {"0b1_01", "5000000000000000000"},
      {"0o17", "15000000000000000000"},
      {"007", "7000000000000000000"},
      {"0", "0"},
      // A negative amount keeps its sign for the transfer's encoder to refuse.
      {"-1", "-1000000000000000000"},
      // The largest amount a transfer can carry, and one unit more.
      {"115792089237316195423570985008687907853269984665640564039457.584007913129639935",
       "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"115792089237316195423570985008687907853269984665640564039457.584007913129639936", nullptr},
      {"1e999999999", nullptr},
      {"1e60", nullptr},
      // Not numbers.
      {"abc", nullptr},
      {"", nullptr},
      {"1.5x", nullptr},
      {" 1", nullptr},
      {"1 ", nullptr},
      {"Inf", nullptr},
      {"inf", nullptr},
      {"-Inf", nullptr},
      {"NaN", nullptr},
      {".", nullptr},
      {"-", nullptr},
      {"1e", nullptr},
      {"1e+", nullptr},
      {"1p", nullptr},
      {"1.2.3", nullptr},
      {"0x", nullptr},
      {"0b2", nullptr},
      {"0o8", nullptr},
      {"_1", nullptr},
      {"1_", nullptr},
      {"1__0", nullptr},
      {"1_.5", nullptr},
      {"1._5", nullptr},
      {"0x1e", "30000000000000000000"},
      {"1e5e5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseTokenAmount(c.text);
    if (c.units == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->text();
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->text(), c.units);
    }
  }
}

TEST(TokenAmount, HugeTextsAreDecidedWithoutExpandingThem) {
  // A thousand-digit exponent and a long fraction answer at once.
  EXPECT_FALSE(parseTokenAmount("1e" + std::string(1000, '9')).has_value());
  EXPECT_EQ(parseTokenAmount("1e-" + std::string(1000, '9'))->text(), "0");
  EXPECT_EQ(parseTokenAmount("0." + std::string(5000, '0') + "1")->text(), "0");
  EXPECT_EQ(parseTokenAmount("1." + std::string(5000, '9'))->text(), "1999999999999999999");
}

}  // namespace
}  // namespace quorvane::node
