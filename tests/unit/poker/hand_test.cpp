#include <map>
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "games/poker/fast_eval.h"
#include "games/poker/hand.h"
#include "eval_sample.h"
#include "poker_test_util.h"

namespace quorvane::poker {
namespace {

using testing::C;
using testing::Cards;
using testing::Show;

/// The score from a category and five digit values.
std::int64_t ScoreOf(HandRank r, std::vector<int> d) {
  return r * 10000000000 + d[0] * 100000000LL + d[1] * 1000000LL + d[2] * 10000LL + d[3] * 100LL + d[4];
}

TEST(HandEvaluation, WorkedScores) {
  struct Case {
    const char* cards;
    HandRank rank;
    std::vector<int> digits;
  } cases[] = {
      {"7h 5d 4c 3s 2h", HighCard, {7, 5, 4, 3, 2}},
      {"Ah Ad Kc Qs Jh", OnePair, {14, 14, 13, 12, 11}},
      {"Kh Kd 7c 7s Ah", TwoPair, {13, 13, 7, 7, 14}},
      {"5h 4d 3c 2s Ah", Straight, {5, 4, 3, 2, 1}},
      {"6h 5d 4c 3s 2h", Straight, {6, 5, 4, 3, 2}},
      {"Ah Kd Qc Js 10h", Straight, {14, 13, 12, 11, 10}},
      {"3h 3d 3c 2s 2h", FullHouse, {3, 3, 3, 2, 2}},
      {"9h 9d 9c 9s 2h", FourOfAKind, {9, 9, 9, 9, 2}},
      {"Ah Kh Qh Jh 10h", RoyalFlush, {14, 13, 12, 11, 10}},
      {"Kh Qh Jh 10h 9h", StraightFlush, {13, 12, 11, 10, 9}},
      {"5h 4h 3h 2h Ah", StraightFlush, {5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    EvaluatedHand h = evaluateFiveCards(Cards(c.cards));
    EXPECT_EQ(h.Rank, c.rank) << c.cards;
    EXPECT_EQ(h.Score, ScoreOf(c.rank, c.digits)) << c.cards;
  }
  // The ace-to-five straight loses to the six-high straight and beats three of a kind.
  auto wheel = evaluateFiveCards(Cards("Ah 2d 3c 4s 5h")).Score;
  EXPECT_LT(wheel, evaluateFiveCards(Cards("2h 3d 4c 5s 6h")).Score);
  EXPECT_GT(wheel, evaluateFiveCards(Cards("Ah Ad Ac Ks Qh")).Score);
}

TEST(HandEvaluation, SevenCardCases) {
  struct Case {
    const char* name;
    const char* hole;
    const char* board;
    HandRank rank;
    const char* best_five;
    int rank_cards;
  } cases[] = {
      {"flush beside a straight", "9h 2h", "5h 6c 7h 8d Kh", Flush, "Kh 9h 7h 5h 2h", 5},
      {"two triples", "Kh Kd", "Ks 7c 7d 7h 2s", FullHouse, "Kh Kd Ks 7c 7d", 5},
      {"lower triple under a pair", "9h 9d", "9s 5c 5d Qh Qs", FullHouse, "9h 9d 9s Qh Qs", 5},
      {"three pairs, single kicker", "Ah Ad", "Kc Kd 4h 4s 9c", TwoPair, "Ah Ad Kc Kd 9c", 4},
      {"three pairs, pair as kicker", "Ah Ad", "Kc Kd 8h 8s 2c", TwoPair, "Ah Ad Kc Kd 8h", 4},
      {"quads, kicker from three", "7h 7d", "7c 7s Kd Qh 2c", FourOfAKind, "7h 7d 7c 7s Kd", 4},
      {"quads, kicker over a pair", "7h 7d", "7c 7s 3d 3h 9c", FourOfAKind, "7h 7d 7c 7s 9c", 4},
      {"board plays a royal flush", "2c 3d", "Ah Kh Qh Jh 10h", RoyalFlush, "Ah Kh Qh Jh 10h", 5},
      {"board plays a straight", "2c 2d", "5h 6c 7s 8d 9h", Straight, "9h 8d 7s 6c 5h", 5},
      {"pair on board, kicker decides", "Ac 3d", "8h 8s Jd 6c 2h", OnePair, "8h 8s Ac Jd 6c", 2},
      {"wheel", "Ah 2d", "3c 4s 5h Kd 9c", Straight, "5h 4s 3c 2d Ah", 5},
      {"steel wheel", "Ah 2h", "3h 4h 5h Kd 9c", StraightFlush, "5h 4h 3h 2h Ah", 5},
      {"wheel flush beats plain wheel", "Ah 2h", "3h 4h 5h 6d 9c", StraightFlush, "5h 4h 3h 2h Ah", 5},
      {"six suited cards", "2h 9h", "Kh Qh 4h 7h Jc", Flush, "Kh Qh 9h 7h 4h", 5},
      {"six-card straight", "4c 5d", "6h 7s 8d 9c Kh", Straight, "9c 8d 7s 6h 5d", 5},
      {"same straight, two sevens", "7h 7d", "3c 4s 5h 6d Kc", Straight, "7h 6d 5h 4s 3c", 5},
      {"royal flush", "Ah Kh", "Qh Jh 10h 2c 3d", RoyalFlush, "Ah Kh Qh Jh 10h", 5},
      {"king-high straight flush", "9h 8c", "Kh Qh Jh 10h 2d", StraightFlush, "Kh Qh Jh 10h 9h", 5},
      {"quads beside four suited cards", "9h 9d", "9c 9s 10h Jh Qh", FourOfAKind, "9h 9d 9c 9s Qh", 4},
      {"trips with two kickers", "5c 5d", "5h Ac 9d 2s 3h", ThreeOfAKind, "5c 5d 5h Ac 9d", 3},
      {"high card", "Ac 9d", "7h 5s 3c 2d Jh", HighCard, "Ac Jh 9d 7h 5s", 1},
  };
  for (const auto& c : cases) {
    auto hole = Cards(c.hole), board = Cards(c.board);
    for (bool fast : {true, false}) {
      EvaluatedHand h = fast ? EvaluateHand(hole, board) : EvaluateHandByEnumeration(hole, board);
      SCOPED_TRACE(std::string(c.name) + (fast ? " (tables)" : " (enumeration)"));
      EXPECT_EQ(h.Rank, c.rank) << String(h.Rank);
      EXPECT_EQ(Show(h.BestFive), Show(Cards(c.best_five)));
      ASSERT_EQ(h.RankCards.size(), static_cast<size_t>(c.rank_cards));
      EXPECT_EQ(h.RankCards.size() + h.Kickers.size(), 5u);
      EXPECT_EQ(h.Score, evaluateFiveCards(h.BestFive).Score);
    }
    EXPECT_EQ(hole, Cards(c.hole));  // inputs untouched
  }

  // Kicker order: the pair of eights on the board, ace kicker beats king kicker; identical
  // digits tie.
  auto board = Cards("8h 8s Jd 6c 2h");
  auto ace = EvaluateHand(Cards("Ac 3d"), board).Score;
  auto king = EvaluateHand(Cards("Kc 4d"), board).Score;
  auto ace2 = EvaluateHand(Cards("Ad 3c"), board).Score;
  EXPECT_GT(ace, king);
  EXPECT_EQ(ace, ace2);
  EXPECT_EQ(ace, ScoreOf(OnePair, {8, 8, 14, 11, 6}));
}

TEST(HandEvaluation, InputsOutsideSevenDistinctCards) {
  EXPECT_EQ(EvaluateHand(Cards("Ah Kh"), Cards("Qh Jh")), EvaluatedHand{});  // fewer than five
  EXPECT_EQ(evaluateFiveCards(Cards("Ah Kh Qh Jh")), EvaluatedHand{});
  EXPECT_EQ(evaluateFiveCards(Cards("Ah Kh Qh Jh 10h 9h")), EvaluatedHand{});

  auto five = EvaluateHand(Cards("Ah Kh"), Cards("Qh Jh 10h"));
  EXPECT_EQ(five.Rank, RoyalFlush);
  auto six = EvaluateHand(Cards("2c Ah"), Cards("Kh Qh Jh 10h"));
  EXPECT_EQ(Show(six.BestFive), "Ah Kh Qh Jh 10h");

  // An unknown rank counts 0; repeated cards go through the enumeration and stay well
  // defined.
  auto unknown = EvaluateHand(Cards("1h Kc"), Cards("2d 5s 9c Qh 7d"));
  EXPECT_EQ(unknown, EvaluateHandByEnumeration(Cards("1h Kc"), Cards("2d 5s 9c Qh 7d")));
  EXPECT_EQ(unknown.Rank, HighCard);
  EXPECT_EQ(Show(unknown.BestFive), "Kc Qh 9c 7d 5s");
  EXPECT_EQ(RankValue("1"), 0);
  EXPECT_EQ(evaluateFiveCards(Cards("1h Xc 2d 9s Kd")).Score, ScoreOf(OnePair, {0, 0, 13, 9, 2}));
  auto twice = EvaluateHand(Cards("Ah Ah"), Cards("Ah Ah 2c 3d 4s"));
  EXPECT_EQ(twice, EvaluateHandByEnumeration(Cards("Ah Ah"), Cards("Ah Ah 2c 3d 4s")));
}

TEST(HandEvaluation, Combinations) {
  auto seven = Cards("2h 3h 4h 5h 6h 7h 8h");
  auto combos = generateCombinations(seven, 5);
  ASSERT_EQ(combos.size(), 21u);
  EXPECT_EQ(Show(combos.front()), "2h 3h 4h 5h 6h");
  EXPECT_EQ(Show(combos[1]), "2h 3h 4h 5h 7h");
  EXPECT_EQ(Show(combos.back()), "4h 5h 6h 7h 8h");
  EXPECT_TRUE(generateCombinations(Cards("2h 3h"), 5).empty());
  EXPECT_EQ(findBestFiveCardHand(Cards("2h 3h 4h")), Cards("2h 3h 4h"));
}

TEST(HandEvaluation, RankTexts) {
  const char* texts[] = {"High Card", "One Pair",   "Two Pair",       "Three of a Kind", "Straight",
                         "Flush",     "Full House", "Four of a Kind", "Straight Flush",  "Royal Flush"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(String(HandRank(i)), texts[i]);
  EXPECT_EQ(String(HandRank(10)), "Unknown");
  EXPECT_EQ(String(HandRank(-1)), "Unknown");
}

TEST(HandEvaluation, TablesEqualEnumeration) {
  // A smaller sample than the optimised exhaustive test's, here to run the table
  // evaluator under this build's sanitizers.
  auto seen = testing::CompareTablesWithEnumeration(7, 3000, 400);
  EXPECT_EQ(seen.size(), 10u) << "every category should be sampled";
}

}  // namespace
}  // namespace quorvane::poker
