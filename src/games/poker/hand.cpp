#include "games/poker/hand.h"

#include <algorithm>

#include "games/poker/fast_eval.h"

namespace quorvane::poker {
namespace {

std::vector<Card> joined(const std::vector<Card>& hole, const std::vector<Card>& community) {
  std::vector<Card> all;
  all.reserve(hole.size() + community.size());
  all.insert(all.end(), hole.begin(), hole.end());
  all.insert(all.end(), community.begin(), community.end());
  return all;
}

/// The seven cards as table-evaluator codes, or false when any is unknown or repeated.
template <typename CardAt>
bool encodeSeven(const CardAt& card, std::uint8_t* codes) {
  std::uint64_t seen = 0;
  for (int i = 0; i < 7; ++i) {
    const Card& c = card(i);
    int v = RankValue(c.Rank);
    int s = SuitIndex(c.Suit);
    if (v == 0 || s < 0) return false;
    std::uint64_t bit = std::uint64_t{1} << (s * 13 + v - 2);
    if (seen & bit) return false;
    seen |= bit;
    codes[i] = fast::Code(s, v);
  }
  return true;
}

}  // namespace

std::string String(HandRank r) {
  switch (r) {
    case HighCard: return "High Card";
    case OnePair: return "One Pair";
    case TwoPair: return "Two Pair";
    case ThreeOfAKind: return "Three of a Kind";
    case Straight: return "Straight";
    case Flush: return "Flush";
    case FullHouse: return "Full House";
    case FourOfAKind: return "Four of a Kind";
    case StraightFlush: return "Straight Flush";
    case RoyalFlush: return "Royal Flush";
  }
  return "Unknown";
}

StraightCheck checkStraight(const std::vector<Card>& sorted) {
  if (sorted.size() != 5) return {};
  int v[5];
  for (int i = 0; i < 5; ++i) v[i] = RankValue(sorted[i].Rank);
  if (v[0] == 14 && v[1] == 5 && v[2] == 4 && v[3] == 3 && v[4] == 2) return {true, 5};
  for (int i = 0; i < 4; ++i)
    if (v[i] != v[i + 1] + 1) return {};
  return {true, v[0]};
}

EvaluatedHand makeHand(HandRank rank, std::vector<Card> rank_cards, std::vector<Card> kickers) {
  EvaluatedHand h;
  h.Rank = rank;
  h.BestFive = rank_cards;
  for (const auto& k : kickers) {
    if (h.BestFive.size() >= 5) break;
    h.BestFive.push_back(k);
  }
  std::int64_t score = static_cast<std::int64_t>(rank) * 10000000000;
  std::int64_t weight = 100000000;
  for (size_t i = 0; i < h.BestFive.size() && i < 5; ++i, weight /= 100) {
    int v = RankValue(h.BestFive[i].Rank);
    // The ace-to-five straight lists its ace last, where it counts 1.
    bool low_ace = i == 4 && v == 14 && (rank == Straight || rank == StraightFlush) &&
                   RankValue(h.BestFive[0].Rank) == 5;
    score += (low_ace ? 1 : v) * weight;
  }
  h.Score = score;
  h.RankCards = std::move(rank_cards);
  h.Kickers = std::move(kickers);
  return h;
}

EvaluatedHand evaluateFiveCards(const std::vector<Card>& cards) {
  if (cards.size() != 5) return {};
  // Sort a copy by value, highest first, equal values in their incoming order (insertion
  // sort is stable and needs no buffer).
  std::vector<Card> sorted = cards;
  int value[5];
  for (int i = 0; i < 5; ++i) value[i] = RankValue(sorted[i].Rank);
  for (int i = 1; i < 5; ++i)
    for (int j = i; j > 0 && value[j - 1] < value[j]; --j) {
      std::swap(value[j - 1], value[j]);
      std::swap(sorted[j - 1], sorted[j]);
    }

  bool flush = true;
  for (const auto& c : sorted) flush = flush && c.Suit == sorted[0].Suit;
  StraightCheck st = checkStraight(sorted);

  // Values that occur four, three and two times, highest first.
  int count[15] = {};
  for (int v : value) ++count[v];
  int four = -1, three = -1, twos[2] = {-1, -1}, pairs = 0;
  for (int v = 14; v >= 0; --v) {
    if (count[v] == 4 && four < 0) four = v;
    if (count[v] == 3 && three < 0) three = v;
    if (count[v] == 2) {
      if (pairs < 2) twos[pairs] = v;
      ++pairs;
    }
  }

  // The cards of value `a` then of value `b`, and the other cards, from the sorted copy.
  auto split = [&](int a, int b = -1) {
    std::pair<std::vector<Card>, std::vector<Card>> out;
    for (int want : {a, b})
      for (int i = 0; i < 5 && want >= 0; ++i)
        if (value[i] == want) out.first.push_back(sorted[i]);
    for (int i = 0; i < 5; ++i)
      if (value[i] != a && value[i] != b) out.second.push_back(sorted[i]);
    return out;
  };
  auto straightOrder = [&] {
    std::vector<Card> order = sorted;
    if (st.high == 5) std::rotate(order.begin(), order.begin() + 1, order.end());  // 5, 4, 3, 2, A
    return order;
  };

  if (st.straight && flush) return makeHand(st.high == 14 ? RoyalFlush : StraightFlush, straightOrder(), {});
  if (four >= 0) {
    auto [r, k] = split(four);
    return makeHand(FourOfAKind, std::move(r), std::move(k));
  }
  if (three >= 0 && pairs > 0) {
    auto [r, k] = split(three, twos[0]);
    return makeHand(FullHouse, std::move(r), {});
  }
  if (flush) return makeHand(Flush, std::move(sorted), {});
  if (st.straight) return makeHand(Straight, straightOrder(), {});
  if (three >= 0) {
    auto [r, k] = split(three);
    return makeHand(ThreeOfAKind, std::move(r), std::move(k));
  }
  if (pairs == 1) {
    auto [r, k] = split(twos[0]);
    return makeHand(OnePair, std::move(r), std::move(k));
  }
  if (pairs == 0) {
    std::vector<Card> rest(sorted.begin() + 1, sorted.end());
    sorted.resize(1);
    return makeHand(HighCard, std::move(sorted), std::move(rest));
  }
  auto [r, k] = split(twos[0], twos[1]);
  return makeHand(TwoPair, std::move(r), std::move(k));
}

std::vector<std::vector<Card>> generateCombinations(const std::vector<Card>& cards, int k) {
  std::vector<std::vector<Card>> out;
  int n = static_cast<int>(cards.size());
  if (k < 0 || n < k) return out;
  std::vector<int> idx(k);
  for (int i = 0; i < k; ++i) idx[i] = i;
  for (;;) {
    std::vector<Card> combo;
    combo.reserve(k);
    for (int i : idx) combo.push_back(cards[i]);
    out.push_back(std::move(combo));
    // Advance the last position that can still move, and reset the ones after it.
    int i = k - 1;
    while (i >= 0 && idx[i] == n - k + i) --i;
    if (i < 0) break;
    ++idx[i];
    for (int j = i + 1; j < k; ++j) idx[j] = idx[j - 1] + 1;
  }
  return out;
}

std::vector<Card> findBestFiveCardHand(const std::vector<Card>& cards) {
  if (cards.size() < 6) return cards;
  std::vector<Card> best;
  std::int64_t best_score = -1;
  for (auto& combo : generateCombinations(cards, 5)) {
    std::int64_t score = evaluateFiveCards(combo).Score;
    if (score > best_score) {
      best_score = score;
      best = std::move(combo);
    }
  }
  return best;
}

EvaluatedHand EvaluateHandByEnumeration(const std::vector<Card>& hole, const std::vector<Card>& community) {
  std::vector<Card> all = joined(hole, community);
  if (all.size() < 5) return {};
  if (all.size() == 5) return evaluateFiveCards(all);
  return evaluateFiveCards(findBestFiveCardHand(all));
}

EvaluatedHand EvaluateHand(const std::vector<Card>& hole, const std::vector<Card>& community) {
  if (hole.size() + community.size() != 7) return EvaluateHandByEnumeration(hole, community);
  const size_t n_hole = hole.size();
  auto card = [&](int i) -> const Card& { return i < static_cast<int>(n_hole) ? hole[i] : community[i - n_hole]; };
  std::uint8_t codes[7];
  if (!encodeSeven(card, codes)) return EvaluateHandByEnumeration(hole, community);

  fast::Result7 r = fast::Evaluate7(codes);
  EvaluatedHand h;
  h.Rank = r.rank;
  h.Score = r.score;
  const int n = fast::RankCardCount(r.rank);
  h.BestFive.reserve(5);
  h.RankCards.reserve(n);
  h.Kickers.reserve(5 - n);
  for (int i = 0; i < 5; ++i) {
    const Card& c = card(r.best[i]);
    h.BestFive.push_back(c);
    (i < n ? h.RankCards : h.Kickers).push_back(c);
  }
  return h;
}

}  // namespace quorvane::poker
