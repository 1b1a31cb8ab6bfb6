#pragma once
// Token amounts typed by the user, turned into base units exactly.
//
// The text is a number of whole or fractional tokens: an optional sign; digits with an
// optional fraction ("1.5", ".5", "2."); an optional exponent, "e"/"E" for powers of ten
// or "p"/"P" for powers of two ("2e3", "1p4"); or, after a base prefix "0x", "0b" or
// "0o" (any case), digits of that base, where underscores may separate the prefix and
// digits ("0x_ff", "0b1_0"). Hexadecimal digits take only the "p" exponent. Nothing may
// follow the number; "Inf", "NaN" and empty text are not amounts.
//
// The base units are the exact value × 10^18, truncated toward zero, so "2.1" is
// 2100000000000000000 and 10^-19 is 0. A value whose base units exceed 2^256 - 1 is
// refused without expanding it, however large its exponent.

#include <optional>
#include <string>
#include <string_view>

#include "chain/u256.h"

namespace quorvane::node {

struct TokenAmount {
  /// True for a negative value whose base units are not zero.
  bool negative = false;
  chain::U256 units;

  /// Decimal text of the base units, with "-" in front of a negative amount.
  [[nodiscard]] std::string text() const;
};

/// The base units of `text`, or nothing when it is not an amount as described above.
std::optional<TokenAmount> parseTokenAmount(std::string_view text);

}  // namespace quorvane::node
