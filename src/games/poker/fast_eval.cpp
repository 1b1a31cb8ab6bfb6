#include "games/poker/fast_eval.h"

#include <array>
#include <bit>

namespace quorvane::poker::fast {
namespace {

// Bit r of a rank mask stands for rank value r + 2.
constexpr std::uint32_t kWheel = 0x100F;  // A, 2, 3, 4, 5

/// The high value of the best straight in a rank mask (5 for the wheel), 0 for none.
constexpr std::array<std::uint8_t, 8192> kStraightHigh = [] {
  std::array<std::uint8_t, 8192> t{};
  for (std::uint32_t m = 0; m < 8192; ++m) {
    for (int high = 14; high >= 6; --high) {
      std::uint32_t run = 0x1Fu << (high - 6);
      if ((m & run) == run) {
        t[m] = static_cast<std::uint8_t>(high);
        break;
      }
    }
    if (t[m] == 0 && (m & kWheel) == kWheel) t[m] = 5;
  }
  return t;
}();

constexpr std::int64_t kWeight[5] = {100000000, 1000000, 10000, 100, 1};
constexpr std::int64_t kCategory = 10000000000;

inline int hib(std::uint32_t m) noexcept { return std::bit_width(m) - 1; }

// Rank indices (value - 2) position by position, and whether the ace counts low.
struct Shape {
  std::uint8_t r[5];
  bool wheel = false;
};

inline void straightShape(Shape& s, int high) noexcept {
  if (high == 5) {
    s.r[0] = 3, s.r[1] = 2, s.r[2] = 1, s.r[3] = 0, s.r[4] = 12;
    s.wheel = true;
  } else {
    for (int i = 0; i < 5; ++i) s.r[i] = static_cast<std::uint8_t>(high - 2 - i);
  }
}

// Fills positions [from, from + n) with the n highest ranks of `m`.
inline void topRanks(Shape& s, int from, int n, std::uint32_t m) noexcept {
  for (int i = 0; i < n; ++i) {
    int r = hib(m);
    s.r[from + i] = static_cast<std::uint8_t>(r);
    m &= ~(1u << r);
  }
}

inline std::int64_t scoreOf(HandRank cat, const Shape& s) noexcept {
  std::int64_t score = cat * kCategory;
  for (int i = 0; i < 5; ++i) score += (s.r[i] + 2) * kWeight[i];
  if (s.wheel) score -= 13;  // the ace counts 1, not 14
  return score;
}

}  // namespace

int RankCardCount(HandRank r) noexcept {
  static constexpr int counts[10] = {1, 2, 4, 3, 5, 5, 5, 4, 5, 5};
  return r >= 0 && r <= 9 ? counts[r] : 0;
}

Result7 Evaluate7(const std::uint8_t* codes) noexcept {
  std::uint32_t suit[4] = {0, 0, 0, 0};
  std::uint32_t per_suit = 0;  // one 4-bit count per suit
  std::uint8_t pos[13][4];
  std::uint8_t cnt[13] = {};
  for (int i = 0; i < 7; ++i) {
    int r = (codes[i] & 15) - 2;
    int st = codes[i] >> 4;
    suit[st] |= 1u << r;
    per_suit += 1u << (4 * st);
    pos[r][cnt[r]++] = static_cast<std::uint8_t>(i);
  }

  Result7 out;
  Shape s;

  // A count of 5 to 7 plus 3 sets the top bit of its nibble; 4 or less does not.
  if (std::uint32_t five = (per_suit + 0x3333) & 0x8888) {
    const int fs = std::countr_zero(five) / 4;
    std::uint32_t m = suit[fs];
    if (int high = kStraightHigh[m]) {
      straightShape(s, high);
      out.rank = high == 14 ? RoyalFlush : StraightFlush;
    } else {
      topRanks(s, 0, 5, m);
      out.rank = Flush;
    }
    out.score = scoreOf(out.rank, s);
    // One card per rank of this suit: find it among the cards of that rank.
    for (int i = 0; i < 5; ++i) {
      int r = s.r[i];
      for (int k = 0; k < cnt[r]; ++k) {
        if ((codes[pos[r][k]] >> 4) == fs) {
          out.best[i] = pos[r][k];
          break;
        }
      }
    }
    return out;
  }

  const std::uint32_t s0 = suit[0], s1 = suit[1], s2 = suit[2], s3 = suit[3];
  const std::uint32_t any = s0 | s1 | s2 | s3;
  const std::uint32_t ge2 = (s0 & s1) | (s0 & s2) | (s0 & s3) | (s1 & s2) | (s1 & s3) | (s2 & s3);
  const std::uint32_t ge3 = (s0 & s1 & s2) | (s0 & s1 & s3) | (s0 & s2 & s3) | (s1 & s2 & s3);
  const std::uint32_t ge4 = s0 & s1 & s2 & s3;
  const std::uint32_t pairs = ge2 & ~ge3;

  if (ge4) {
    int q = hib(ge4);
    s.r[0] = s.r[1] = s.r[2] = s.r[3] = static_cast<std::uint8_t>(q);
    s.r[4] = static_cast<std::uint8_t>(hib(any & ~(1u << q)));
    out.rank = FourOfAKind;
  } else if (ge3 && ((ge3 & (ge3 - 1)) || pairs)) {
    int t = hib(ge3);
    int p = hib((ge3 & ~(1u << t)) | pairs);
    s.r[0] = s.r[1] = s.r[2] = static_cast<std::uint8_t>(t);
    s.r[3] = s.r[4] = static_cast<std::uint8_t>(p);
    out.rank = FullHouse;
  } else if (int high = kStraightHigh[any]) {
    straightShape(s, high);
    out.rank = Straight;
  } else if (ge3) {
    int t = hib(ge3);
    s.r[0] = s.r[1] = s.r[2] = static_cast<std::uint8_t>(t);
    topRanks(s, 3, 2, any & ~(1u << t));
    out.rank = ThreeOfAKind;
  } else if (pairs & (pairs - 1)) {
    int p1 = hib(pairs);
    int p2 = hib(pairs & ~(1u << p1));
    s.r[0] = s.r[1] = static_cast<std::uint8_t>(p1);
    s.r[2] = s.r[3] = static_cast<std::uint8_t>(p2);
    s.r[4] = static_cast<std::uint8_t>(hib(any & ~(1u << p1) & ~(1u << p2)));
    out.rank = TwoPair;
  } else if (pairs) {
    int p = hib(pairs);
    s.r[0] = s.r[1] = static_cast<std::uint8_t>(p);
    topRanks(s, 2, 3, any & ~(1u << p));
    out.rank = OnePair;
  } else {
    topRanks(s, 0, 5, any);
    out.rank = HighCard;
  }
  out.score = scoreOf(out.rank, s);
  // The earliest cards of each rank, in the order they came.
  std::uint8_t taken[13] = {};
  for (int i = 0; i < 5; ++i) {
    int r = s.r[i];
    out.best[i] = pos[r][taken[r]++];
  }
  return out;
}

}  // namespace quorvane::poker::fast
