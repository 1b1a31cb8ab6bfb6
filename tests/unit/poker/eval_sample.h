#pragma once
// Compares the table evaluator with the five-card enumeration on random seven-card hands.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "games/poker/hand.h"
#include "poker_test_util.h"

namespace quorvane::poker::testing {

inline std::string Show(const std::vector<Card>& cards) {
  std::string out;
  for (const auto& c : cards) {
    if (!out.empty()) out += ' ';
    out += c.Rank + c.Suit.substr(0, 1);
  }
  return out;
}

/// `per_pool` random hands from the full deck and from pools that make the rarer hands
/// common: few ranks (quads, full houses), few suits (flushes, straight flushes) and low
/// ranks with the ace (wheels). Returns the categories seen; stops at the first mismatch.
inline std::map<int, int> CompareTablesWithEnumeration(std::uint64_t seed, int full_deck, int per_pool) {
  SeededRandom rng(seed);
  const std::vector<Card> deck = Deck().cards();
  std::vector<std::vector<Card>> pools = {deck};
  auto pool = [&](auto keep) {
    std::vector<Card> p;
    for (const auto& c : deck)
      if (keep(c)) p.push_back(c);
    pools.push_back(p);
  };
  for (int lo : {2, 7, 10}) pool([lo](const Card& c) { return RankValue(c.Rank) >= lo && RankValue(c.Rank) < lo + 4; });
  for (int suits : {1, 2}) pool([suits](const Card& c) { return SuitIndex(c.Suit) < suits; });
  pool([](const Card& c) { return RankValue(c.Rank) <= 6 || RankValue(c.Rank) == 14; });

  std::map<int, int> seen;
  for (size_t p = 0; p < pools.size(); ++p) {
    int n = p == 0 ? full_deck : per_pool;
    std::vector<Card> cards = pools[p];
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 7; ++k) std::swap(cards[k], cards[k + rng.Next() % (cards.size() - k)]);
      std::vector<Card> hole(cards.begin(), cards.begin() + 2), board(cards.begin() + 2, cards.begin() + 7);
      EvaluatedHand fast = EvaluateHand(hole, board);
      EvaluatedHand slow = EvaluateHandByEnumeration(hole, board);
      ++seen[slow.Rank];
      if (fast != slow) {
        ADD_FAILURE() << Show(hole) << " | " << Show(board) << ": tables " << String(fast.Rank) << " " << fast.Score
                      << " [" << Show(fast.BestFive) << "], enumeration " << String(slow.Rank) << " " << slow.Score
                      << " [" << Show(slow.BestFive) << "]";
        return seen;
      }
    }
  }
  return seen;
}

}  // namespace quorvane::poker::testing
