#pragma once
// U256: an unsigned 256-bit integer for token amounts, gas prices, chain IDs and ABI
// values. Arithmetic wraps modulo 2^256 like the EVM's; the checked helpers report
// overflow instead. Text forms: decimal (amounts travel as decimal text of base units)
// and the JSON-RPC hexadecimal quantity ("0x0", "0x1f").

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/bytes.h"
#include "util/error.h"

namespace quorvane::chain {

class U256 {
 public:
  constexpr U256() noexcept = default;
  constexpr U256(std::uint64_t v) noexcept : w_{v, 0, 0, 0} {}  // NOLINT: implicit by design

  /// Plain decimal digits, no sign, no spaces, at least one digit, below 2^256.
  static Result<U256> from_decimal(std::string_view text);
  /// A hexadecimal quantity with optional "0x" prefix ("0x0", "0x01ff"), below 2^256.
  static Result<U256> from_hex(std::string_view text);
  /// Big-endian bytes, at most 32 of them.
  static Result<U256> from_be_bytes(ByteView bytes);
  /// The largest value, 2^256 - 1.
  static constexpr U256 max() noexcept {
    U256 r;
    r.w_ = {~0ull, ~0ull, ~0ull, ~0ull};
    return r;
  }

  [[nodiscard]] std::string to_decimal() const;
  /// "0x" and the digits without leading zeros ("0x0" for zero).
  [[nodiscard]] std::string to_hex_quantity() const;
  [[nodiscard]] std::array<std::uint8_t, 32> to_be_bytes() const noexcept;
  /// Big-endian bytes without leading zeros (empty for zero), as RLP wants them.
  [[nodiscard]] Bytes to_minimal_be_bytes() const;

  [[nodiscard]] constexpr std::uint64_t low64() const noexcept { return w_[0]; }
  [[nodiscard]] constexpr bool fits_u64() const noexcept { return (w_[1] | w_[2] | w_[3]) == 0; }
  [[nodiscard]] constexpr bool is_zero() const noexcept { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  /// Number of significant bits (0 for zero).
  [[nodiscard]] int bit_length() const noexcept;

  friend U256 operator+(const U256& a, const U256& b) noexcept;
  friend U256 operator-(const U256& a, const U256& b) noexcept;
  friend U256 operator*(const U256& a, const U256& b) noexcept;
  /// Empty on overflow.
  [[nodiscard]] static std::optional<U256> checked_add(const U256& a, const U256& b) noexcept;
  [[nodiscard]] static std::optional<U256> checked_mul(const U256& a, std::uint64_t b) noexcept;
  /// Divides in place by a non-zero `d` and returns the remainder.
  std::uint64_t divmod_small(std::uint64_t d) noexcept;

  friend constexpr bool operator==(const U256& a, const U256& b) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) noexcept {
    for (int i = 3; i >= 0; --i) {
      if (a.w_[i] != b.w_[i]) return a.w_[i] <=> b.w_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  std::array<std::uint64_t, 4> w_{};  // little-endian 64-bit limbs
};

}  // namespace quorvane::chain

template <>
struct fmt::formatter<quorvane::chain::U256> : fmt::formatter<std::string_view> {
  auto format(const quorvane::chain::U256& v, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_decimal(), ctx);
  }
};
