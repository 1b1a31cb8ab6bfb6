#pragma once
// Shared helpers for the table and manager tests.

#include <string>

#include "games/manager.h"

namespace quorvane::games::testing {

/// The peer at the turn of the table's running hand, or empty.
inline std::string AtTurn(const Table& t) {
  return t.WithReadLock([](const TableState& s) -> std::string {
    const poker::Game* g = s.GetGame();
    if (!g || g->IsHandComplete()) return {};
    auto st = s.ToGameState("");
    for (const auto& p : st.Players)
      if (p.SeatIndex == g->GetActivePlayerIndex()) return p.PeerID;
    return {};
  });
}

/// Chips in front of the seated players plus everything in the pots and current bets.
inline std::int64_t ChipsOnTable(const Table& t) {
  return t.WithReadLock([](const TableState& s) {
    std::int64_t sum = 0;
    auto st = s.ToGameState("");
    for (const auto& p : st.Players) sum += p.Chips;
    const poker::Game* g = s.GetGame();
    if (g && !g->IsHandComplete()) {
      for (const auto& p : st.Players) sum += p.TotalBet;
    }
    return sum;
  });
}

}  // namespace quorvane::games::testing
