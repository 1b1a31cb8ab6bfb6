#include "node/wallet/amount.h"

#include <cctype>
#include <cstdint>
#include <vector>

namespace quorvane::node {

namespace {

// Just enough of an unsigned big integer for exact scaling: values stay within a few
// times the length of the typed text.
class BigNat {
 public:
  void mulSmall(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& w : w_) {
      std::uint64_t v = std::uint64_t(w) * m + carry;
      w = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) w_.push_back(static_cast<std::uint32_t>(carry));
  }
  void addSmall(std::uint32_t a) {
    std::uint64_t carry = a;
    for (auto& w : w_) {
      if (!carry) return;
      std::uint64_t v = std::uint64_t(w) + carry;
      w = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) w_.push_back(static_cast<std::uint32_t>(carry));
  }
  // Floor division.
  void divSmall(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (auto i = w_.size(); i-- > 0;) {
      std::uint64_t cur = (rem << 32) | w_[i];
      w_[i] = static_cast<std::uint32_t>(cur / d);
      rem = cur % d;
    }
    trim();
  }
  void shiftLeft(std::uint64_t bits) {
    if (w_.empty()) return;
    w_.insert(w_.begin(), bits / 32, 0u);
    unsigned s = bits % 32;
    if (!s) return;
    std::uint32_t carry = 0;
    for (auto& w : w_) {
      std::uint32_t next = w >> (32 - s);
      w = (w << s) | carry;
      carry = next;
    }
    if (carry) w_.push_back(carry);
  }
  void shiftRight(std::uint64_t bits) {
    if (bits / 32 >= w_.size()) {
      w_.clear();
      return;
    }
    w_.erase(w_.begin(), w_.begin() + static_cast<std::ptrdiff_t>(bits / 32));
    unsigned s = bits % 32;
    if (s) {
      for (std::size_t i = 0; i < w_.size(); ++i) {
        std::uint32_t hi = i + 1 < w_.size() ? w_[i + 1] << (32 - s) : 0;
        w_[i] = (w_[i] >> s) | hi;
      }
    }
    trim();
  }
  [[nodiscard]] std::uint64_t bitLength() const {
    if (w_.empty()) return 0;
    return (w_.size() - 1) * 32 + (32 - static_cast<unsigned>(__builtin_clz(w_.back())));
  }
  [[nodiscard]] bool isZero() const { return w_.empty(); }
  [[nodiscard]] chain::U256 toU256() const {
    std::vector<std::uint8_t> be;
    for (auto i = w_.size(); i-- > 0;) {
      for (int s = 24; s >= 0; s -= 8) be.push_back(static_cast<std::uint8_t>(w_[i] >> s));
    }
    while (be.size() > 32 && be.front() == 0) be.erase(be.begin());
    return chain::U256::from_be_bytes(be).value_or(chain::U256());
  }

 private:
  void trim() {
    while (!w_.empty() && w_.back() == 0) w_.pop_back();
  }
  std::vector<std::uint32_t> w_;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Exponent digits, saturated far beyond anything that can still give an amount.
constexpr std::int64_t kExponentCap = 1'000'000'000'000;

// Powers of five in steps that fit a 32-bit factor.
void scaleByFive(BigNat& n, std::int64_t times, bool multiply) {
  constexpr std::uint32_t kFive13 = 1220703125u;  // 5^13
  while (times > 0) {
    std::int64_t step = times >= 13 ? 13 : times;
    std::uint32_t f = 1;
    for (int i = 0; i < step; ++i) f *= 5;
    if (step == 13) f = kFive13;
    multiply ? n.mulSmall(f) : n.divSmall(f);
    times -= step;
  }
}

}  // namespace

std::string TokenAmount::text() const { return (negative ? "-" : "") + units.to_decimal(); }

std::optional<TokenAmount> parseTokenAmount(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';

  unsigned base = 10;
  bool prefixed = false;
  if (i + 1 < s.size() && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      prefixed = true;
      i += 2;
    }
  }

  // Mantissa. An underscore must sit between two digits, or between the prefix and a digit.
  std::string digits;
  std::int64_t fracDigits = 0;
  bool seenDot = false;
  enum class Prev { Start, Prefix, Digit, Underscore, Dot } prev = prefixed ? Prev::Prefix : Prev::Start;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (prev != Prev::Digit && prev != Prev::Prefix) return std::nullopt;
      prev = Prev::Underscore;
      continue;
    }
    if (c == '.') {
      if (seenDot || prev == Prev::Underscore) return std::nullopt;
      seenDot = true;
      prev = Prev::Dot;
      continue;
    }
    int d = digitValue(c);
    if (d >= static_cast<int>(base)) break;
    digits.push_back(c);
    if (seenDot) ++fracDigits;
    prev = Prev::Digit;
  }
  if (digits.empty() || prev == Prev::Underscore) return std::nullopt;

  // Exponent: "e" for powers of ten (not after hexadecimal digits), "p" for powers of two.
  std::int64_t exponent = 0;
  bool binaryExponent = false;
  if (i < s.size()) {
    char c = s[i];
    if (c == 'p' || c == 'P') {
      binaryExponent = true;
    } else if ((c == 'e' || c == 'E') && base != 16) {
      binaryExponent = false;
    } else {
      return std::nullopt;
    }
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
    bool any = false;
    bool lastUnderscore = false;
    for (; i < s.size(); ++i) {
      char e = s[i];
      if (e == '_') {
        if (!any || lastUnderscore) return std::nullopt;
        lastUnderscore = true;
        continue;
      }
      if (e < '0' || e > '9') return std::nullopt;
      any = true;
      lastUnderscore = false;
      if (exponent < kExponentCap) exponent = exponent * 10 + (e - '0');
    }
    if (!any || lastUnderscore) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // value × 10^18 = M × 2^a × 5^b
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return TokenAmount{};
  digits.erase(0, lead);
  std::int64_t a = 18, b = 18;
  const int bitsPerDigit = base == 16 ? 4 : base == 8 ? 3 : 1;
  if (base == 10) {
    a -= fracDigits;
    b -= fracDigits;
  } else {
    a -= bitsPerDigit * fracDigits;
  }
  if (binaryExponent) {
    a += exponent;
  } else {
    a += exponent;
    b += exponent;
  }

  // Bound the size before expanding anything: a value far below one base unit is 0, one
  // far above 2^256 is refused.
  constexpr double kLog2Five = 2.321928094887362;
  const double log2Base = base == 10 ? 3.321928094887362 : bitsPerDigit;
  const double n = static_cast<double>(digits.size());
  const double scale = static_cast<double>(a) + static_cast<double>(b) * kLog2Five;
  if (n * log2Base + scale < -1.0) return TokenAmount{};
  if ((n - 1) * log2Base + scale > 258.0) return std::nullopt;

  BigNat m;
  for (char c : digits) {
    m.mulSmall(base);
    m.addSmall(static_cast<std::uint32_t>(digitValue(c)));
  }
  // Multiply first, then divide: successive floor divisions equal one floor division.
  if (b > 0) scaleByFive(m, b, true);
  if (a > 0) m.shiftLeft(static_cast<std::uint64_t>(a));
  if (b < 0) scaleByFive(m, -b, false);
  if (a < 0) m.shiftRight(static_cast<std::uint64_t>(-a));
  if (m.bitLength() > 256) return std::nullopt;

  TokenAmount out;
  out.units = m.toU256();
  out.negative = negative && !m.isZero();
  return out;
}

}  // namespace quorvane::node
