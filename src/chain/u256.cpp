#include "chain/u256.h"

#include <algorithm>

namespace quorvane::chain {

using u128 = unsigned __int128;

Result<U256> U256::from_decimal(std::string_view text) {
  if (text.empty()) return fail("empty number");
  U256 r;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid decimal digit '{}'", c);
    auto m = checked_mul(r, 10);
    if (!m) return fail("number does not fit in 256 bits");
    auto s = checked_add(*m, U256(static_cast<std::uint64_t>(c - '0')));
    if (!s) return fail("number does not fit in 256 bits");
    r = *s;
  }
  return r;
}

Result<U256> U256::from_hex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return fail("empty hex number");
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 64) return fail("hex number does not fit in 256 bits");
  U256 r;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return fail("invalid hex character '{}'", c);
    for (int i = 3; i > 0; --i) r.w_[i] = r.w_[i] << 4 | r.w_[i - 1] >> 60;
    r.w_[0] = r.w_[0] << 4 | static_cast<std::uint64_t>(v);
  }
  return r;
}

Result<U256> U256::from_be_bytes(ByteView bytes) {
  if (bytes.size() > 32) return fail("{} bytes do not fit in 256 bits", bytes.size());
  U256 r;
  size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    size_t bit = (n - 1 - i) * 8;
    r.w_[bit / 64] |= static_cast<std::uint64_t>(bytes[i]) << (bit % 64);
  }
  return r;
}

std::array<std::uint8_t, 32> U256::to_be_bytes() const noexcept {
  std::array<std::uint8_t, 32> out{};
  for (int i = 0; i < 32; ++i) {
    int bit = (31 - i) * 8;
    out[i] = static_cast<std::uint8_t>(w_[bit / 64] >> (bit % 64));
  }
  return out;
}

Bytes U256::to_minimal_be_bytes() const {
  auto full = to_be_bytes();
  auto first = std::find_if(full.begin(), full.end(), [](std::uint8_t b) { return b != 0; });
  return Bytes(first, full.end());
}

std::string U256::to_decimal() const {
  if (is_zero()) return "0";
  U256 v = *this;
  std::string digits;
  while (!v.is_zero()) {
    // Nineteen digits per division keeps this quick for 78-digit values.
    std::uint64_t chunk = v.divmod_small(10'000'000'000'000'000'000ull);
    for (int i = 0; i < 19; ++i) {
      digits += static_cast<char>('0' + chunk % 10);
      chunk /= 10;
      if (v.is_zero() && chunk == 0) break;
    }
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string U256::to_hex_quantity() const {
  auto min = to_minimal_be_bytes();
  if (min.empty()) return "0x0";
  std::string h = to_hex(min);
  if (h[0] == '0') h.erase(0, 1);
  return "0x" + h;
}

int U256::bit_length() const noexcept {
  for (int i = 3; i >= 0; --i) {
    if (w_[i] != 0) return i * 64 + (64 - __builtin_clzll(w_[i]));
  }
  return 0;
}

U256 operator+(const U256& a, const U256& b) noexcept {
  U256 r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = static_cast<u128>(a.w_[i]) + b.w_[i] + carry;
    r.w_[i] = static_cast<std::uint64_t>(s);
    carry = s >> 64;
  }
  return r;
}

U256 operator-(const U256& a, const U256& b) noexcept {
  U256 r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = static_cast<u128>(a.w_[i]) - b.w_[i] - borrow;
    r.w_[i] = static_cast<std::uint64_t>(d);
    borrow = (d >> 64) != 0 ? 1 : 0;
  }
  return r;
}

U256 operator*(const U256& a, const U256& b) noexcept {
  U256 r;
  for (int i = 0; i < 4; ++i) {
    u128 carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      u128 p = static_cast<u128>(a.w_[i]) * b.w_[j] + r.w_[i + j] + carry;
      r.w_[i + j] = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
  }
  return r;
}

std::optional<U256> U256::checked_add(const U256& a, const U256& b) noexcept {
  U256 r = a + b;
  if (r < a) return std::nullopt;
  return r;
}

std::optional<U256> U256::checked_mul(const U256& a, std::uint64_t b) noexcept {
  U256 r;
  u128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 p = static_cast<u128>(a.w_[i]) * b + carry;
    r.w_[i] = static_cast<std::uint64_t>(p);
    carry = p >> 64;
  }
  if (carry != 0) return std::nullopt;
  return r;
}

std::uint64_t U256::divmod_small(std::uint64_t d) noexcept {
  u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    u128 cur = rem << 64 | w_[i];
    w_[i] = static_cast<std::uint64_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<std::uint64_t>(rem);
}

}  // namespace quorvane::chain
