#include <set>

#include <gtest/gtest.h>

#include "games/poker/card.h"
#include "games/poker/deck.h"
#include "poker_test_util.h"

namespace quorvane::poker {
namespace {

using testing::FailingRandom;
using testing::SeededRandom;

TEST(Card, RankValues) {
  struct Case {
    const char* rank;
    int value;
  } cases[] = {{"2", 2}, {"9", 9}, {"10", 10}, {"J", 11}, {"Q", 12}, {"K", 13}, {"A", 14},
               {"1", 0}, {"T", 0}, {"", 0},   {"a", 0},  {"100", 0}, {"11", 0}};
  for (const auto& c : cases) EXPECT_EQ(RankValue(c.rank), c.value) << '"' << c.rank << '"';
}

TEST(Card, JsonForm) {
  Card c{"hearts", "10"};
  EXPECT_EQ(json::compact(ToJson(c)), R"({"suit":"hearts","rank":"10"})");
  EXPECT_EQ(json::compact(CardsToJson({}, true)), "null");
  EXPECT_EQ(json::compact(CardsToJson({})), "[]");

  auto back = CardsFromJson(*json::parse(R"([{"rank":"A","suit":"spades"},{"suit":"clubs","rank":"T"}])"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Card>{{"spades", "A"}, {"clubs", "T"}}));  // unknown text kept as sent
  EXPECT_FALSE(CardsFromJson(*json::parse(R"([{"suit":1,"rank":"A"}])")));
  EXPECT_FALSE(CardsFromJson(*json::parse(R"({"suit":"clubs"})")));
}

TEST(Deck, FreshOrderAndFullShuffle) {
  Deck fresh(std::make_shared<SeededRandom>(1));
  ASSERT_EQ(fresh.cards().size(), 52u);
  EXPECT_EQ(fresh.cards().front(), (Card{"hearts", "2"}));
  EXPECT_EQ(fresh.cards()[13], (Card{"diamonds", "2"}));
  EXPECT_EQ(fresh.cards().back(), (Card{"spades", "A"}));

  auto deck = NewDeck();  // the system's cryptographic source
  ASSERT_TRUE(deck);
  EXPECT_EQ(deck->Remaining(), 52);
  std::set<std::pair<std::string, std::string>> seen;
  for (int i = 0; i < 52; ++i) {
    auto c = deck->Draw();
    ASSERT_TRUE(c);
    EXPECT_GT(RankValue(c->Rank), 0);
    EXPECT_GE(SuitIndex(c->Suit), 0);
    seen.insert({c->Suit, c->Rank});
  }
  EXPECT_EQ(seen.size(), 52u);
  EXPECT_EQ(deck->Remaining(), 0);
}

TEST(Deck, DrawingPastTheEndReshufflesEverything) {
  auto deck = NewDeck(std::make_shared<SeededRandom>(7));
  ASSERT_TRUE(deck);
  ASSERT_TRUE(deck->DrawMultiple(52));
  auto before = deck->cards();
  auto c53 = deck->Draw();
  ASSERT_TRUE(c53);
  EXPECT_NE(deck->cards(), before);  // a new order of all 52
  EXPECT_EQ(*c53, deck->cards().front());
  EXPECT_EQ(deck->Remaining(), 51);
}

TEST(Deck, DrawMultipleKeepsOrderAndZeroChangesNothing) {
  auto deck = NewDeck(std::make_shared<SeededRandom>(3));
  ASSERT_TRUE(deck);
  auto none = deck->DrawMultiple(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(deck->Remaining(), 52);
  auto five = deck->DrawMultiple(5);
  ASSERT_TRUE(five);
  EXPECT_EQ(*five, std::vector<Card>(deck->cards().begin(), deck->cards().begin() + 5));
  EXPECT_EQ(deck->Remaining(), 47);
}

TEST(Deck, FailingRandomSourceIsAnErrorAndLeavesTheDeckAlone) {
  // Fails on the very first draw, and half-way through the shuffle.
  for (int good : {0, 25}) {
    auto source = std::make_shared<FailingRandom>(good);
    Deck deck(source);
    auto before = deck.cards();
    auto s = deck.Shuffle();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "failed to shuffle deck: random source failure: test");
    EXPECT_EQ(deck.cards(), before);
    EXPECT_FALSE(NewDeck(std::make_shared<FailingRandom>(good)));
  }
  // An exhausted deck whose reshuffle fails draws nothing.
  auto source = std::make_shared<FailingRandom>(51);
  Deck deck(source);
  ASSERT_TRUE(deck.Shuffle());
  ASSERT_TRUE(deck.DrawMultiple(50));
  EXPECT_FALSE(deck.DrawMultiple(3));
  EXPECT_EQ(deck.Remaining(), 2);
}

TEST(Deck, SystemSourceIsRoughlyUniform) {
  // 52,000 draws below 52: every value should appear about 1000 times. The bound of
  // 1000 +- 200 is more than six standard deviations wide.
  auto rng = SystemRandom();
  std::vector<int> counts(52);
  for (int i = 0; i < 52000; ++i) {
    auto v = rng->UniformBelow(52);
    ASSERT_TRUE(v);
    ASSERT_LT(*v, 52u);
    ++counts[*v];
  }
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
}

}  // namespace
}  // namespace quorvane::poker
