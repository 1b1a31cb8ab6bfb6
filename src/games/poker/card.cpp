#include "games/poker/card.h"

namespace quorvane::poker {

int RankValue(std::string_view rank) noexcept {
  if (rank.size() == 1) {
    char c = rank[0];
    if (c >= '2' && c <= '9') return c - '0';
    switch (c) {
      case 'J': return 11;
      case 'Q': return 12;
      case 'K': return 13;
      case 'A': return 14;
      default: return 0;
    }
  }
  return rank == "10" ? 10 : 0;
}

int SuitIndex(std::string_view suit) noexcept {
  for (int i = 0; i < 4; ++i)
    if (suit == AllSuits[i]) return i;
  return -1;
}

Card MakeCard(int suit_index, int rank_value) {
  return Card{std::string(AllSuits[suit_index]), std::string(AllRanks[rank_value - 2])};
}

json::Record ToJson(const Card& c) {
  json::Record r;
  r["suit"] = c.Suit;
  r["rank"] = c.Rank;
  return r;
}

json::Record CardsToJson(const std::vector<Card>& cards, bool null_when_empty) {
  if (cards.empty() && null_when_empty) return nullptr;
  json::Record list = json::Record::array();
  for (const auto& c : cards) list.push_back(ToJson(c));
  return list;
}

Result<Card> CardFromJson(const json::Json& j) {
  if (!j.is_object()) return fail("card is not an object");
  auto suit = j.find("suit");
  auto rank = j.find("rank");
  if (suit == j.end() || !suit->is_string()) return fail("card has no suit text");
  if (rank == j.end() || !rank->is_string()) return fail("card has no rank text");
  return Card{suit->get<std::string>(), rank->get<std::string>()};
}

Result<std::vector<Card>> CardsFromJson(const json::Json& j) {
  std::vector<Card> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return fail("cards are not a list");
  for (const auto& e : j) {
    auto c = CardFromJson(e);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace quorvane::poker
