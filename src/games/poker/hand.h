#pragma once
// Hand evaluation: the best five-card hand among a player's cards, its category, the
// cards that make it and one integer score. Comparing two hands is comparing scores.
//
// Score = category * 10^10 + v1 * 10^8 + v2 * 10^6 + v3 * 10^4 + v4 * 10^2 + v5, where
// v1..v5 are the values of `BestFive` in order (the ace of the ace-to-five straight counts
// 1). Every value is at most 14, so each position is one base-100 digit.

#include <cstdint>
#include <string>
#include <vector>

#include "games/poker/card.h"

namespace quorvane::poker {

enum HandRank : int {
  HighCard = 0,
  OnePair = 1,
  TwoPair = 2,
  ThreeOfAKind = 3,
  Straight = 4,
  Flush = 5,
  FullHouse = 6,
  FourOfAKind = 7,
  StraightFlush = 8,
  RoyalFlush = 9,
};

/// "High Card", "One Pair", ... "Royal Flush"; "Unknown" for any other value.
[[nodiscard]] std::string String(HandRank r);

/// The result of an evaluation. The zero value (HighCard, score 0, empty lists) stands for
/// an input that is not a hand.
struct EvaluatedHand {
  HandRank Rank = HighCard;
  /// The cards that make the category, in scoring order.
  std::vector<Card> RankCards;
  /// The other cards of the five, in scoring order.
  std::vector<Card> Kickers;
  std::int64_t Score = 0;
  /// `RankCards` followed by `Kickers`: the five cards shown as the winning hand.
  std::vector<Card> BestFive;

  bool operator==(const EvaluatedHand&) const = default;
};

/// The best five-card hand among the hole cards followed by the community cards. Fewer than
/// five cards in all give the zero hand; exactly five are evaluated as they are. Among
/// five-card choices of equal score the first in combination order (see
/// `generateCombinations`) is the result. Seven distinct valid cards go through the table
/// evaluator (fast_eval.h), anything else through `EvaluateHandByEnumeration`; both give the
/// same result.
[[nodiscard]] EvaluatedHand EvaluateHand(const std::vector<Card>& hole, const std::vector<Card>& community);

/// The same result by scoring every five-card combination one by one. Used for inputs the
/// table evaluator does not take (other lengths, repeated or unknown cards) and as its
/// reference.
[[nodiscard]] EvaluatedHand EvaluateHandByEnumeration(const std::vector<Card>& hole,
                                                      const std::vector<Card>& community);

/// Five of the cards: the first combination whose score is strictly higher than every one
/// before it. Fewer than six cards are returned unchanged.
[[nodiscard]] std::vector<Card> findBestFiveCardHand(const std::vector<Card>& cards);

/// Every k-card combination of `cards`, in lexicographic order of the chosen positions;
/// none when there are fewer than k cards.
[[nodiscard]] std::vector<std::vector<Card>> generateCombinations(const std::vector<Card>& cards, int k);

/// The evaluation of exactly five cards; the zero hand for any other count.
[[nodiscard]] EvaluatedHand evaluateFiveCards(const std::vector<Card>& cards);

struct StraightCheck {
  bool straight = false;
  int high = 0;
};
/// Whether five cards sorted highest first form a straight, and its high card's value
/// (5 for A-5-4-3-2).
[[nodiscard]] StraightCheck checkStraight(const std::vector<Card>& sorted);

/// The hand of a category with its rank cards and kickers, `BestFive` and score filled.
[[nodiscard]] EvaluatedHand makeHand(HandRank rank, std::vector<Card> rank_cards, std::vector<Card> kickers);

}  // namespace quorvane::poker
