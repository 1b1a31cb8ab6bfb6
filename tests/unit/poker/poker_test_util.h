#pragma once
// Helpers for the poker tests: card literals, deterministic and failing random sources,
// and a source that stacks the deck.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "games/poker/card.h"
#include "games/poker/deck.h"
#include "games/poker/player.h"

namespace quorvane::poker::testing {

/// "Ah", "10d", "Tc", "2s" -> the card. Anything unknown gives a card with that text.
inline Card C(std::string s) {
  char suit = s.back();
  std::string rank = s.substr(0, s.size() - 1);
  if (rank == "T") rank = "10";
  const char* name = suit == 'h' ? "hearts" : suit == 'd' ? "diamonds" : suit == 'c' ? "clubs" : "spades";
  return Card{name, rank};
}

/// "Ah Kd 10c" -> the cards in order.
inline std::vector<Card> Cards(const std::string& text) {
  std::vector<Card> out;
  std::istringstream in(text);
  for (std::string t; in >> t;) out.push_back(C(t));
  return out;
}

/// SplitMix64: deterministic and fast, for reproducible randomised tests.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  Result<std::uint32_t> UniformBelow(std::uint32_t bound) override {
    return static_cast<std::uint32_t>(Next() % bound);
  }

 private:
  std::uint64_t state_;
};

/// Succeeds `good` times, then fails every time.
class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(int good = 0) : good_(good) {}
  Result<std::uint32_t> UniformBelow(std::uint32_t bound) override {
    if (good_-- > 0) return bound - 1;
    return fail("random source failure: test");
  }
  int good_;
};

/// Makes every shuffle put `top` first, in that order (the rest in a fixed order), so a
/// game deals exactly the cards a test chooses. `top` must hold distinct cards.
class StackedRandom final : public RandomSource {
 public:
  void Stack(std::vector<Card> top) { top_ = std::move(top); }
  Result<std::uint32_t> UniformBelow(std::uint32_t bound) override {
    if (picks_.empty()) plan();
    std::uint32_t j = picks_.front();
    picks_.pop_front();
    return j;
  }

 private:
  // The deck a shuffle starts from is the previous shuffle's result (or the fresh order).
  void plan() {
    if (current_.empty()) current_ = Deck().cards();
    std::vector<Card> target = top_;
    for (const auto& c : current_)
      if (std::find(target.begin(), target.end(), c) == target.end()) target.push_back(c);
    // Fisher–Yates from the end: position i takes the card the target puts there.
    std::vector<Card> work = current_;
    for (int i = static_cast<int>(work.size()) - 1; i >= 1; --i) {
      int j = static_cast<int>(std::find(work.begin(), work.begin() + i + 1, target[i]) - work.begin());
      picks_.push_back(static_cast<std::uint32_t>(j));
      std::swap(work[i], work[j]);
    }
    current_ = work;
  }
  std::vector<Card> top_;
  std::vector<Card> current_;
  std::deque<std::uint32_t> picks_;
};

/// Seats a player on `seat` with `chips`.
inline void Seat(Seats& seats, int seat, const std::string& id, std::int64_t chips) {
  Player p;
  p.PeerID = id;
  p.Domain = fmt::format("{}.tovr", id);
  p.SeatIndex = seat;
  p.Chips = chips;
  seats[seat] = p;
}

/// Sum of every seated stack.
inline std::int64_t StackTotal(const Seats& seats) {
  std::int64_t t = 0;
  for (const auto& s : seats)
    if (s) t += s->Chips;
  return t;
}

}  // namespace quorvane::poker::testing
