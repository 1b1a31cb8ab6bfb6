#include "games/poker/deck.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <utility>

namespace quorvane::poker {
namespace {

class OpenSslRandom final : public RandomSource {
 public:
  Result<std::uint32_t> UniformBelow(std::uint32_t bound) override {
    if (bound == 0) return fail("random bound must be positive");
    // Values at or above the largest multiple of `bound` are redrawn, so every result is
    // equally likely. At most one draw in two is rejected, for any bound.
    const std::uint64_t range = std::uint64_t{1} << 32;
    const std::uint64_t limit = range - range % bound;
    for (;;) {
      unsigned char buf[4];
      if (RAND_bytes(buf, sizeof buf) != 1) {
        unsigned long code = ERR_get_error();
        char text[256] = "unknown error";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        return fail("random source failure: {}", text);
      }
      std::uint64_t v = std::uint64_t{buf[0]} | std::uint64_t{buf[1]} << 8 | std::uint64_t{buf[2]} << 16 |
                        std::uint64_t{buf[3]} << 24;
      if (v < limit) return static_cast<std::uint32_t>(v % bound);
    }
  }
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandom() {
  static const std::shared_ptr<RandomSource> source = std::make_shared<OpenSslRandom>();
  return source;
}

Deck::Deck(std::shared_ptr<RandomSource> random) : random_(random ? std::move(random) : SystemRandom()) {
  cards_.reserve(52);
  for (auto suit : AllSuits)
    for (auto rank : AllRanks) cards_.push_back(Card{std::string(suit), std::string(rank)});
}

Status Deck::Shuffle() {
  // Choose every swap first, so a failing source leaves the deck untouched.
  int n = static_cast<int>(cards_.size());
  std::vector<std::uint32_t> picks(n > 0 ? n : 0);
  for (int i = n - 1; i >= 1; --i) {
    auto j = random_->UniformBelow(static_cast<std::uint32_t>(i + 1));
    if (!j) return fail(j.error().wrap("failed to shuffle deck"));
    picks[i] = *j;
  }
  for (int i = n - 1; i >= 1; --i) std::swap(cards_[i], cards_[picks[i]]);
  index_ = 0;
  return ok();
}

Result<Card> Deck::Draw() {
  if (index_ >= static_cast<int>(cards_.size())) {
    if (auto s = Shuffle(); !s) return fail(s.error());
  }
  return cards_[index_++];
}

Result<std::vector<Card>> Deck::DrawMultiple(int n) {
  std::vector<Card> out;
  if (n <= 0) return out;
  out.reserve(n);
  // Drawing past the end reshuffles; keep the deck unchanged when that reshuffle fails.
  Deck saved = *this;
  for (int i = 0; i < n; ++i) {
    auto c = Draw();
    if (!c) {
      *this = std::move(saved);
      return fail(c.error());
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Deck> NewDeck(std::shared_ptr<RandomSource> random) {
  Deck d(std::move(random));
  if (auto s = d.Shuffle(); !s) return fail(s.error());
  return d;
}

}  // namespace quorvane::poker
