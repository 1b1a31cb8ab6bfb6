// The exhaustive checks of the hand evaluator. They run millions of evaluations, so this
// test builds the evaluator's sources optimised (still under the sanitizers when the build
// uses them) to stay quick.

#include <map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "eval_sample.h"
#include "games/poker/hand.h"

namespace quorvane::poker {
namespace {

TEST(HandEvaluation, EveryFiveCardHand) {
  const std::vector<Card> deck = Deck().cards();
  std::map<int, long> counts;
  std::map<int, std::unordered_set<std::int64_t>> distinct;
  std::vector<Card> five(5);
  for (int a = 0; a < 52; ++a)
    for (int b = a + 1; b < 52; ++b)
      for (int c = b + 1; c < 52; ++c)
        for (int d = c + 1; d < 52; ++d)
          for (int e = d + 1; e < 52; ++e) {
            five[0] = deck[a], five[1] = deck[b], five[2] = deck[c], five[3] = deck[d], five[4] = deck[e];
            EvaluatedHand h = evaluateFiveCards(five);
            ++counts[h.Rank];
            distinct[h.Rank].insert(h.Score);
          }
  const std::map<int, long> want_counts = {
      {HighCard, 1302540}, {OnePair, 1098240}, {TwoPair, 123552}, {ThreeOfAKind, 54912}, {Straight, 10200},
      {Flush, 5108},       {FullHouse, 3744},  {FourOfAKind, 624}, {StraightFlush, 36},  {RoyalFlush, 4}};
  const std::map<int, size_t> want_distinct = {{HighCard, 1277}, {OnePair, 2860},    {TwoPair, 858},
                                               {ThreeOfAKind, 858}, {Straight, 10},  {Flush, 1277},
                                               {FullHouse, 156},    {FourOfAKind, 156}, {StraightFlush, 9},
                                               {RoyalFlush, 1}};
  EXPECT_EQ(counts, want_counts);
  size_t total = 0;
  std::int64_t below = -1;
  for (const auto& [rank, scores] : distinct) {
    EXPECT_EQ(scores.size(), want_distinct.at(rank)) << String(HandRank(rank));
    total += scores.size();
    // Every score of a category lies above every score of the categories below it.
    EXPECT_GT(*std::min_element(scores.begin(), scores.end()), below);
    below = *std::max_element(scores.begin(), scores.end());
  }
  EXPECT_EQ(total, 7462u);
}

TEST(HandEvaluation, TablesEqualEnumerationOnALargeSample) {
  auto seen = testing::CompareTablesWithEnumeration(20240601, 150000, 15000);
  EXPECT_EQ(seen.size(), 10u) << "every category should be sampled";
}

}  // namespace
}  // namespace quorvane::poker
