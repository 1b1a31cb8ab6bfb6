#pragma once
// Playing cards: the two text forms of a card, the numeric value of a rank, and the JSON
// form cards travel in.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::poker {

/// A suit text: one of "hearts", "diamonds", "clubs", "spades".
using Suit = std::string;
/// A rank text: one of "2" to "10", "J", "Q", "K", "A" (the ten is the two characters "10").
using Rank = std::string;

inline constexpr std::string_view SuitHearts = "hearts";
inline constexpr std::string_view SuitDiamonds = "diamonds";
inline constexpr std::string_view SuitClubs = "clubs";
inline constexpr std::string_view SuitSpades = "spades";

/// The suits in deck order.
inline constexpr std::array<std::string_view, 4> AllSuits = {SuitHearts, SuitDiamonds, SuitClubs, SuitSpades};
/// The ranks from the lowest to the highest.
inline constexpr std::array<std::string_view, 13> AllRanks = {"2", "3", "4", "5", "6", "7", "8",
                                                               "9", "10", "J", "Q", "K", "A"};

/// One card, a plain value. Texts received from peers are kept as they came, valid or not;
/// a rank outside the thirteen counts 0 wherever cards are ordered or scored.
struct Card {
  std::string Suit;
  std::string Rank;

  bool operator==(const Card&) const = default;
};

/// 2..9 for "2".."9", 10 for "10", 11 J, 12 Q, 13 K, 14 A; 0 for any other text.
[[nodiscard]] int RankValue(std::string_view rank) noexcept;
/// 0 hearts, 1 diamonds, 2 clubs, 3 spades; -1 for any other text.
[[nodiscard]] int SuitIndex(std::string_view suit) noexcept;

/// The card of a suit index (0..3) and a rank value (2..14).
[[nodiscard]] Card MakeCard(int suit_index, int rank_value);

/// {"suit": ..., "rank": ...}
[[nodiscard]] json::Record ToJson(const Card& c);
/// A list of cards; with `null_when_empty` an empty list is written as null.
[[nodiscard]] json::Record CardsToJson(const std::vector<Card>& cards, bool null_when_empty = false);
/// Reads a card; both keys must hold texts.
[[nodiscard]] Result<Card> CardFromJson(const json::Json& j);
/// Reads a list of cards; null reads as an empty list.
[[nodiscard]] Result<std::vector<Card>> CardsFromJson(const json::Json& j);

}  // namespace quorvane::poker
