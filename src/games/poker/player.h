#pragma once
// A seated player, its JSON views, the eight-seat list a table and its game share, and the
// roster of who was dealt into the running hand.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/poker/card.h"

namespace quorvane::poker {

/// Seats of every table.
inline constexpr int MaxPlayersPerTable = 8;

/// A player status text.
using PlayerStatus = std::string;
inline constexpr std::string_view StatusActive = "active";
inline constexpr std::string_view StatusFolded = "folded";
inline constexpr std::string_view StatusAllIn = "all-in";
/// Honoured wherever players are counted, never assigned by the engine.
inline constexpr std::string_view StatusSittingOut = "sitting-out";

/// The JSON view of a player inside a table's game state.
struct PlayerState {
  std::string PeerID;
  std::string Domain;
  int SeatIndex = 0;
  std::int64_t Chips = 0;
  std::int64_t CurrentBet = 0;
  std::int64_t TotalBet = 0;
  std::string Status;
  bool IsDealer = false;
  bool IsSmallBlind = false;
  bool IsBigBlind = false;
  bool IsCurrentTurn = false;
  /// Empty unless the viewer may see them.
  std::vector<Card> HoleCards;

  bool operator==(const PlayerState&) const = default;
};

/// One occupied seat. Putting in x chips always means Chips - x, CurrentBet + x and
/// TotalBet + x, so the chips of a hand are conserved; no operation creates chips.
struct Player {
  std::string PeerID;
  std::string Domain;
  int SeatIndex = 0;
  /// Chips in front of the player, not in the pot.
  std::int64_t Chips = 0;
  /// Empty between hands.
  std::vector<Card> HoleCards;
  /// Chips put in during the current betting round.
  std::int64_t CurrentBet = 0;
  /// Chips put in during the whole hand; the pots are built from it.
  std::int64_t TotalBet = 0;
  std::string Status{StatusActive};
  bool HasActed = false;

  [[nodiscard]] bool CanAct() const noexcept { return Status == StatusActive; }
  [[nodiscard]] bool IsInHand() const noexcept { return Status == StatusActive || Status == StatusAllIn; }

  void Fold();
  void Check();
  /// Puts in `amount`, or every chip (becoming "all-in") when the amount is not below the
  /// stack. A negative amount puts in nothing.
  void Call(std::int64_t amount);
  /// The same chip rule as `Call`, for the chips a raise adds.
  void Raise(std::int64_t amount_to_add);
  void AllIn();
  /// The chip rule of `Call`, leaving `HasActed` false.
  void PostBlind(std::int64_t amount);
  void ResetForNewRound();
  /// Clears cards and bets; the status becomes "active" unless the player sits out or has
  /// no chips.
  void ResetForNewHand();

  [[nodiscard]] PlayerState ToState(bool show_cards, bool is_dealer, bool is_small_blind, bool is_big_blind,
                                    bool is_current_turn) const;

  bool operator==(const Player&) const = default;

 private:
  /// The one place chips leave a stack.
  void putIn(std::int64_t amount);
};

/// The eight seats, index = seat number; an empty seat holds nothing. A table and its game
/// share one list, so a player seated or removed at the table is seen by the game at once.
using Seats = std::array<std::optional<Player>, MaxPlayersPerTable>;
using SeatList = std::shared_ptr<Seats>;
[[nodiscard]] inline SeatList MakeSeatList() { return std::make_shared<Seats>(); }

/// Who was dealt into the running hand, and the chips each of them has put in so far.
///
/// A seat takes part in the hand only while it holds the very player dealt in there: the
/// same peer ID holding the same hole cards. So a player seated during a hand waits for the
/// next hand, even on a seat emptied by a departure and even under the peer ID that left
/// it. The recorded bets let the pots keep the chips of a player who has left.
/// A default roster, `Everyone()`, lets every seated player take part (a betting round or
/// pot built outside a game).
class HandRoster {
 public:
  [[nodiscard]] static HandRoster Everyone() { return HandRoster(true); }
  HandRoster() = default;

  /// Forgets every seat (a new hand starts).
  void Clear();
  /// Marks the player on `seat` as dealt in.
  void Deal(int seat, const Player& p);
  /// Notes the hole cards every dealt-in player now holds; from here on a seat takes part
  /// only while its player holds exactly those cards.
  void NoteCards(const Seats& seats);
  /// Copies the current bets of every seat that takes part, so chips already put in are
  /// remembered if the player leaves.
  void Record(const Seats& seats);

  [[nodiscard]] bool TakesPart(const Seats& seats, int seat) const noexcept;
  /// The seat's player when it takes part, else null.
  [[nodiscard]] const Player* At(const Seats& seats, int seat) const noexcept;
  [[nodiscard]] Player* At(Seats& seats, int seat) const noexcept;
  /// A player was dealt in on this seat and is no longer there.
  [[nodiscard]] bool Departed(const Seats& seats, int seat) const noexcept;
  /// The hand total last recorded for a seat (0 when nobody was dealt in there).
  [[nodiscard]] std::int64_t RecordedTotal(int seat) const noexcept { return total_[seat]; }
  [[nodiscard]] const std::string& DealtPeer(int seat) const noexcept { return peer_[seat]; }

 private:
  explicit HandRoster(bool everyone) : everyone_(everyone) {}
  bool everyone_ = false;
  std::array<bool, MaxPlayersPerTable> dealt_{};
  std::array<std::string, MaxPlayersPerTable> peer_{};
  std::array<std::int64_t, MaxPlayersPerTable> total_{};
  std::array<std::vector<Card>, MaxPlayersPerTable> cards_{};
};

/// "peer_id", "domain", "seat_index", "chips", "hole_cards" (left out when empty),
/// "current_bet", "total_bet", "status", "has_acted".
[[nodiscard]] json::Record ToJson(const Player& p);
/// "peer_id" ... "status", "is_dealer", "is_small_blind", "is_big_blind", "is_current_turn",
/// "hole_cards" (left out when empty).
[[nodiscard]] json::Record ToJson(const PlayerState& s);
[[nodiscard]] Result<Player> PlayerFromJson(const json::Json& j);
[[nodiscard]] Result<PlayerState> PlayerStateFromJson(const json::Json& j);

}  // namespace quorvane::poker
