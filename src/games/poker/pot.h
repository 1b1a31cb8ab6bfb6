#pragma once
// Pots built from what each player put in, and their award at the showdown.

#include <cstdint>
#include <string>
#include <vector>

#include "games/poker/card.h"
#include "games/poker/player.h"

namespace quorvane::poker {

/// A pot above the main pot, with the players who can win it.
struct SidePot {
  std::int64_t Amount = 0;
  std::vector<std::string> Eligible;

  bool operator==(const SidePot&) const = default;
};

/// One award: one player's share of one pot.
struct WinnerInfo {
  std::string PlayerID;
  std::string Domain;
  std::int64_t Amount = 0;
  /// The category text of the winning hand, or "Others folded".
  std::string HandRank;
  /// The winning `BestFive`; empty when everybody else folded.
  std::vector<Card> HandCards;
  /// "main" for the main pot, "side" for any side pot.
  std::string PotType;

  bool operator==(const WinnerInfo&) const = default;
};

inline constexpr std::string_view OthersFolded = "Others folded";

/// What one player (seated, or gone but dealt into the hand) has put in this hand.
struct PotContribution {
  std::string PeerID;
  std::int64_t TotalBet = 0;
  /// "active" or "all-in": can win the pots this player paid into.
  bool InHand = false;
};

/// Every pot, the main pot first and then one per higher bet level, from contributions in
/// seat order. Each level is (level - previous level) times the players who reached it,
/// winnable by those of them still in the hand. A level whose contributors have all folded
/// (or left) joins the pot below it, so the pots always hold every chip put in. (The lowest
/// level counts every contributor, so it lacks a winner only when nobody can win at all;
/// then one pot with no eligible player holds the chips.)
[[nodiscard]] std::vector<SidePot> BuildPots(const std::vector<PotContribution>& contributions);

struct PotTotals {
  std::int64_t Main = 0;
  std::vector<SidePot> Side;
};
/// `BuildPots` of every seated player: the main pot's amount and the side pots.
[[nodiscard]] PotTotals CalculatePots(const Seats& seats);
/// The same from explicit contributions (a game adds the players who have left).
[[nodiscard]] PotTotals CalculatePots(const std::vector<PotContribution>& contributions);

/// The awards of a showdown, pot by pot, winners in seat order within a pot. Hands are
/// those of the seated players in the hand who hold hole cards; the main pot is open to
/// all of them, each side pot to its eligible list. Equal best scores split a pot, the
/// first winner in seat order taking the odd chips.
[[nodiscard]] std::vector<WinnerInfo> DetermineWinners(const Seats& seats, const std::vector<Card>& community,
                                                       std::int64_t main_pot, const std::vector<SidePot>& side_pots);

/// "amount", "eligible".
[[nodiscard]] json::Record ToJson(const SidePot& p);
/// "player_id", "domain", "amount", "hand_rank", "hand_cards" (null when empty), "pot_type".
[[nodiscard]] json::Record ToJson(const WinnerInfo& w);
[[nodiscard]] Result<SidePot> SidePotFromJson(const json::Json& j);
[[nodiscard]] Result<WinnerInfo> WinnerInfoFromJson(const json::Json& j);

}  // namespace quorvane::poker
