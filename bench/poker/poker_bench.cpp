// Seven-card evaluation: the table evaluator on one-byte cards, the public EvaluateHand on
// text cards (what a showdown calls), and the plain 21-combination enumeration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "games/poker/deck.h"
#include "games/poker/fast_eval.h"
#include "games/poker/hand.h"

namespace {

using namespace quorvane::poker;

constexpr int kHands = 1 << 14;

/// kHands random seven-card hands, as the same cards in both forms.
struct Sample {
  std::vector<std::uint8_t> codes;  // 7 per hand
  std::vector<std::vector<Card>> hole, board;

  Sample() {
    std::uint64_t state = 12345;
    auto next = [&] {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
    };
    std::vector<Card> deck = Deck().cards();
    for (int h = 0; h < kHands; ++h) {
      for (int k = 0; k < 7; ++k) std::swap(deck[k], deck[k + next() % (52 - k)]);
      for (int k = 0; k < 7; ++k) codes.push_back(fast::Code(SuitIndex(deck[k].Suit), RankValue(deck[k].Rank)));
      hole.emplace_back(deck.begin(), deck.begin() + 2);
      board.emplace_back(deck.begin() + 2, deck.begin() + 7);
    }
  }
};

const Sample& sample() {
  static const Sample s;
  return s;
}

void BM_TableEvaluator(benchmark::State& state) {
  const auto& s = sample();
  int h = 0;
  for (auto _ : state) {
    auto r = fast::Evaluate7(&s.codes[7 * h]);
    benchmark::DoNotOptimize(r);
    h = (h + 1) & (kHands - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableEvaluator);

/// One evaluation function over the text-card form of the sample.
template <EvaluatedHand (*Evaluate)(const std::vector<Card>&, const std::vector<Card>&)>
void BM_TextCards(benchmark::State& state) {
  const auto& s = sample();
  int h = 0;
  for (auto _ : state) {
    auto r = Evaluate(s.hole[h], s.board[h]);
    benchmark::DoNotOptimize(r);
    h = (h + 1) & (kHands - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
// What a showdown calls: the table evaluator behind text cards and EvaluatedHand lists.
BENCHMARK_TEMPLATE(BM_TextCards, EvaluateHand)->Name("BM_EvaluateHand");
// The plain enumeration: 21 five-card combinations, each sorted and counted.
BENCHMARK_TEMPLATE(BM_TextCards, EvaluateHandByEnumeration)->Name("BM_Enumeration21");

}  // namespace

BENCHMARK_MAIN();
