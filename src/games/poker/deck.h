#pragma once
// The 52-card deck with its shuffle and draw, and the random source it shuffles from.

#include <cstdint>
#include <memory>
#include <vector>

#include "games/poker/card.h"
#include "util/error.h"

namespace quorvane::poker {

/// A source of uniform random integers. Implementations need not be thread-safe: a deck
/// and its source are used under their table's lock.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  /// A uniform integer in [0, bound) for 1 <= bound <= 2^32, or an error when the source
  /// cannot deliver one.
  virtual Result<std::uint32_t> UniformBelow(std::uint32_t bound) = 0;
};

/// The operating system's cryptographic source (OpenSSL RAND_bytes), without modulo bias.
/// Shared and stateless; safe from any thread.
[[nodiscard]] std::shared_ptr<RandomSource> SystemRandom();

/// One game's deck. No JSON form; never stored or sent.
class Deck {
 public:
  /// The 52 cards suit by suit ("hearts", "diamonds", "clubs", "spades"), each from "2" up to
  /// "A", not yet shuffled. A null source means `SystemRandom()`.
  explicit Deck(std::shared_ptr<RandomSource> random = nullptr);

  /// Fisher–Yates over all 52 cards, from the last position down, then makes the whole
  /// deck available again. When the random source fails the deck is left exactly as it
  /// was (order and position) and the error is returned: no deal may come from a deck
  /// whose order the source did not choose.
  Status Shuffle();
  /// `Shuffle()`.
  Status Reset() { return Shuffle(); }

  /// The next card. When every card has been drawn the whole deck is shuffled first; that
  /// shuffle's failure is returned and nothing is drawn.
  Result<Card> Draw();
  /// `n` successive draws in drawing order; 0 (or less) gives an empty list and changes
  /// nothing. On failure nothing is drawn.
  Result<std::vector<Card>> DrawMultiple(int n);
  /// Cards not drawn yet: 52 minus the position of the next card.
  [[nodiscard]] int Remaining() const noexcept { return static_cast<int>(cards_.size()) - index_; }

  [[nodiscard]] const std::vector<Card>& cards() const noexcept { return cards_; }

 private:
  std::shared_ptr<RandomSource> random_;
  std::vector<Card> cards_;
  int index_ = 0;
};

/// A new deck, already shuffled, drawing from `random` (null: `SystemRandom()`).
[[nodiscard]] Result<Deck> NewDeck(std::shared_ptr<RandomSource> random = nullptr);

}  // namespace quorvane::poker
