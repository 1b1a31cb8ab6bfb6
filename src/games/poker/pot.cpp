#include "games/poker/pot.h"

#include <algorithm>

#include "games/poker/hand.h"
#include "games/poker/json_fields.h"

namespace quorvane::poker {

std::vector<SidePot> BuildPots(const std::vector<PotContribution>& contributions) {
  std::vector<const PotContribution*> order;
  for (const auto& c : contributions)
    if (c.TotalBet > 0) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const PotContribution* a, const PotContribution* b) { return a->TotalBet < b->TotalBet; });

  std::vector<SidePot> pots;
  std::int64_t previous = 0;
  std::int64_t carry = 0;  // levels nobody can win, below the first pot
  const size_t n = order.size();
  for (size_t i = 0; i < n; ++i) {
    std::int64_t level = order[i]->TotalBet;
    if (level <= previous) continue;
    std::int64_t amount = (level - previous) * static_cast<std::int64_t>(n - i);
    std::vector<std::string> eligible;
    for (size_t k = i; k < n; ++k)
      if (order[k]->InHand) eligible.push_back(order[k]->PeerID);
    previous = level;
    if (eligible.empty()) {
      if (pots.empty())
        carry += amount;
      else
        pots.back().Amount += amount;
      continue;
    }
    pots.push_back(SidePot{amount + carry, std::move(eligible)});
    carry = 0;
  }
  if (carry > 0) pots.push_back(SidePot{carry, {}});
  return pots;
}

PotTotals CalculatePots(const std::vector<PotContribution>& contributions) {
  PotTotals t;
  std::vector<SidePot> pots = BuildPots(contributions);
  if (pots.empty()) return t;
  t.Main = pots.front().Amount;
  t.Side.assign(std::make_move_iterator(pots.begin() + 1), std::make_move_iterator(pots.end()));
  return t;
}

PotTotals CalculatePots(const Seats& seats) {
  std::vector<PotContribution> contributions;
  for (const auto& seat : seats)
    if (seat) contributions.push_back({seat->PeerID, seat->TotalBet, seat->IsInHand()});
  return CalculatePots(contributions);
}

std::vector<WinnerInfo> DetermineWinners(const Seats& seats, const std::vector<Card>& community,
                                         std::int64_t main_pot, const std::vector<SidePot>& side_pots) {
  struct Hand {
    const Player* player;
    EvaluatedHand eval;
  };
  std::vector<Hand> hands;
  std::vector<std::string> in_hand;
  for (const auto& seat : seats) {
    if (!seat || !seat->IsInHand()) continue;
    in_hand.push_back(seat->PeerID);
    if (!seat->HoleCards.empty()) hands.push_back({&*seat, EvaluateHand(seat->HoleCards, community)});
  }
  std::vector<WinnerInfo> winners;
  if (hands.empty()) return winners;

  auto award = [&](std::int64_t amount, const std::vector<std::string>& eligible, const char* pot_type) {
    if (amount == 0) return;
    std::vector<const Hand*> contenders;
    for (const auto& h : hands)
      if (std::find(eligible.begin(), eligible.end(), h.player->PeerID) != eligible.end()) contenders.push_back(&h);
    if (contenders.empty()) return;
    std::int64_t best = contenders.front()->eval.Score;
    for (const Hand* h : contenders) best = std::max(best, h->eval.Score);
    std::vector<const Hand*> best_hands;
    for (const Hand* h : contenders)
      if (h->eval.Score == best) best_hands.push_back(h);
    const auto count = static_cast<std::int64_t>(best_hands.size());
    for (size_t i = 0; i < best_hands.size(); ++i) {
      const Hand* h = best_hands[i];
      std::int64_t share = amount / count + (i == 0 ? amount % count : 0);
      winners.push_back(WinnerInfo{h->player->PeerID, h->player->Domain, share, String(h->eval.Rank),
                                   h->eval.BestFive, pot_type});
    }
  };
  award(main_pot, in_hand, "main");
  for (const auto& pot : side_pots) award(pot.Amount, pot.Eligible, "side");
  return winners;
}

json::Record ToJson(const SidePot& p) {
  json::Record r;
  r["amount"] = p.Amount;
  r["eligible"] = p.Eligible;
  return r;
}

json::Record ToJson(const WinnerInfo& w) {
  json::Record r;
  r["player_id"] = w.PlayerID;
  r["domain"] = w.Domain;
  r["amount"] = w.Amount;
  r["hand_rank"] = w.HandRank;
  r["hand_cards"] = CardsToJson(w.HandCards, /*null_when_empty=*/true);
  r["pot_type"] = w.PotType;
  return r;
}

Result<SidePot> SidePotFromJson(const json::Json& j) {
  SidePot p;
  detail::FieldReader r(j);
  r("amount", p.Amount);
  if (!r.status()) return fail(r.status().error());
  if (auto it = j.find("eligible"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("eligible: expected a list");
    for (const auto& e : *it) {
      if (!e.is_string()) return fail("eligible: expected texts");
      p.Eligible.push_back(e.get<std::string>());
    }
  }
  return p;
}

Result<WinnerInfo> WinnerInfoFromJson(const json::Json& j) {
  WinnerInfo w;
  detail::FieldReader r(j);
  r("player_id", w.PlayerID)("domain", w.Domain)("amount", w.Amount)("hand_rank", w.HandRank)("pot_type",
                                                                                               w.PotType);
  if (!r.status()) return fail(r.status().error());
  if (auto it = j.find("hand_cards"); it != j.end()) {
    auto cards = CardsFromJson(*it);
    if (!cards) return fail(cards.error().wrap("hand_cards"));
    w.HandCards = std::move(*cards);
  }
  return w;
}

}  // namespace quorvane::poker
