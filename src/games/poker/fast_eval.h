#pragma once
// Table-driven evaluation of seven distinct cards, allocation-free.
//
// It returns exactly what the five-card enumeration of hand.h returns for the same seven
// cards: the best score, its category and which five of the seven cards make `BestFive`, in
// `BestFive` order. The reasoning that makes this possible:
// - the score fixes the five rank values and the category; with five or more cards of one
//   suit the best hand is a flush or straight flush of that suit (seven cards cannot then
//   hold quads or a full house), and those five cards are unique;
// - without a flush every five-card choice with the score's ranks scores the same, and the
//   first such choice in combination order keeps, for each rank, its earliest cards;
// - `BestFive` lists the cards position by position of the score, cards of one rank in the
//   order they came.

#include <cstdint>

#include "games/poker/hand.h"

namespace quorvane::poker::fast {

/// A card as one byte: the suit index (0..3, hearts, diamonds, clubs, spades) times 16 plus
/// the rank value (2..14).
[[nodiscard]] constexpr std::uint8_t Code(int suit_index, int rank_value) noexcept {
  return static_cast<std::uint8_t>(suit_index << 4 | rank_value);
}

struct Result7 {
  std::int64_t score = 0;
  HandRank rank = HighCard;
  /// Positions (0..6) of the `BestFive` cards in the input, in `BestFive` order.
  std::uint8_t best[5] = {};
};

/// Evaluates seven cards. Precondition: seven distinct valid codes (see `Code`).
[[nodiscard]] Result7 Evaluate7(const std::uint8_t* codes) noexcept;

/// How many of the five cards are rank cards in a category (the rest are kickers).
[[nodiscard]] int RankCardCount(HandRank r) noexcept;

}  // namespace quorvane::poker::fast
