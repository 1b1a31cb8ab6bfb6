#pragma once
// The hands of one table: button, blinds, dealing, one betting round per street, the
// automatic run-out, pots, the showdown and the turn clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/poker/betting.h"
#include "games/poker/card.h"
#include "games/poker/deck.h"
#include "games/poker/hand.h"
#include "games/poker/player.h"
#include "games/poker/pot.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::poker {

/// A game phase text.
using GamePhase = std::string;
inline constexpr std::string_view PhaseWaiting = "waiting";
inline constexpr std::string_view PhasePreFlop = "pre-flop";
inline constexpr std::string_view PhaseFlop = "flop";
inline constexpr std::string_view PhaseTurn = "turn";
inline constexpr std::string_view PhaseRiver = "river";
inline constexpr std::string_view PhaseShowdown = "showdown";

/// Seconds a player has to act.
inline constexpr int DefaultTurnTimeout = 30;

/// One action of a player: "fold", "check", "call", "raise" (to the total in `Amount`)
/// or "all-in".
struct PlayerAction {
  std::string Action;
  std::int64_t Amount = 0;
};

/// The last accepted action of the hand.
struct LastActionState {
  std::string PlayerID;
  std::string Action;
  std::int64_t Amount = 0;

  bool operator==(const LastActionState&) const = default;
};

struct ShowdownPlayer {
  std::string PlayerID;
  std::string Domain;
  std::vector<Card> HoleCards;
  std::string HandRank;
  std::int64_t HandScore = 0;
};

struct ShowdownPayload {
  std::vector<ShowdownPlayer> Players;
};

/// The part of a game that a table copies from its authority's snapshot.
struct RemoteGameState {
  GamePhase Phase;
  std::vector<Card> CommunityCards;
  std::int64_t Pot = 0;
  std::int64_t CurrentBet = 0;
  int ActivePlayerIndex = 0;
  int DealerIndex = -1;
  std::int64_t HandNumber = 0;
  std::int64_t TurnStartTime = 0;
  /// Taken only when not empty.
  std::vector<WinnerInfo> Winners;
  std::vector<SidePot> SidePots;
};

/// Unix time in milliseconds.
using Clock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t SystemClockMillis();

/// One table's game. It plays on the table's own seat list. No lock of its own: every call
/// is made under the table's lock. Movable, not copyable.
class Game {
 public:
  /// A game in phase "waiting", dealer -1, hand number 0. The deck is shuffled at the
  /// start of every hand. `clock` (default: the system clock) gives the turn clock's time;
  /// `random` (default: the system's cryptographic source) shuffles the deck.
  Game(std::string table_id, SeatList players, std::int64_t small_blind, std::int64_t big_blind, Clock clock = {},
       std::shared_ptr<RandomSource> random = nullptr);
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;
  Game(Game&&) = default;
  Game& operator=(Game&&) = default;

  /// Starts the next hand: "hand already in progress" while one runs; "not enough players
  /// to start a hand" (and phase "waiting") with fewer than two players who have chips and
  /// do not sit out; a failing shuffle is returned and nothing is dealt. Otherwise the
  /// button moves, blinds are posted, two cards dealt to every player in the hand and the
  /// pre-flop betting starts. Players seated later wait for the next hand. A hand in which
  /// nobody can act after the blinds runs the board out to the showdown at once.
  Status StartNewHand();

  /// Applies the action of the player at the turn: "player not found", "not your turn",
  /// "no active betting round", or the betting round's error; nothing changes on error.
  /// A completed round deals the next street, or runs the board out when fewer than two
  /// players can still act, or ends the hand.
  Status ProcessAction(std::string_view player_id, const PlayerAction& action);
  /// `ProcessAction` with "fold".
  Status AutoFold(std::string_view player_id);

  /// Settles a player about to leave the table, before the seat is emptied: in a running
  /// hand the player folds (through the betting at the player's turn, so the turn passes
  /// on) and the chips already put in stay in the pot. When that leaves one player in the
  /// hand, that player wins every pot at once. "player not found" when not seated.
  Status PlayerLeaves(std::string_view player_id);

  /// The player at the turn when the turn has lasted more than `seconds` (strictly), and
  /// that player is in the hand and "active"; otherwise empty.
  [[nodiscard]] std::string CheckTurnTimeout(int seconds) const;

  /// The current hand's blind seats (fixed when they were posted); before the first hand,
  /// the seats the rules give for the current button and stacks. -1 when there is none.
  [[nodiscard]] int GetSmallBlindIndex() const;
  [[nodiscard]] int GetBigBlindIndex() const;

  [[nodiscard]] bool IsHandComplete() const;
  [[nodiscard]] bool CanStartNewHand() const;

  /// The betting round's actions when that player is at the turn of a running round;
  /// otherwise empty.
  [[nodiscard]] std::vector<std::string> GetValidActions(std::string_view player_id) const;
  /// What that player must add to call, capped at the stack; 0 when nothing is owed or the
  /// player is not in the hand.
  [[nodiscard]] std::int64_t GetCallAmount(std::string_view player_id) const;
  /// The least total a raise may name.
  [[nodiscard]] std::int64_t GetMinRaise() const;
  /// Every seated player in the hand with hole cards, in seat order, with the evaluation.
  [[nodiscard]] ShowdownPayload GetShowdownInfo() const;
  /// "Game{phase=%s, pot=%d, currentBet=%d, dealer=%d, active=%d}".
  [[nodiscard]] std::string String() const;

  /// Copies the authority's view of the hand into this game (a table's synchronisation).
  /// Every seated player counts as dealt into the hand; the last action, the blinds and the
  /// betting round are not taken from a snapshot. Its side pots are, so that a copy shows
  /// every chip of the hand after an all-in.
  void ApplyRemoteState(const RemoteGameState& s);

  [[nodiscard]] const std::string& GetTableID() const noexcept { return tableID_; }
  [[nodiscard]] const GamePhase& GetPhase() const noexcept { return phase_; }
  [[nodiscard]] int GetActivePlayerIndex() const noexcept { return activePlayerIndex_; }
  [[nodiscard]] int GetDealerIndex() const noexcept { return dealerIndex_; }
  [[nodiscard]] const std::vector<Card>& GetCommunityCards() const noexcept { return communityCards_; }
  [[nodiscard]] std::int64_t GetPot() const noexcept { return pot_; }
  [[nodiscard]] const std::vector<SidePot>& GetSidePots() const noexcept { return sidePots_; }
  [[nodiscard]] std::int64_t GetCurrentBet() const noexcept { return currentBet_; }
  [[nodiscard]] const std::vector<WinnerInfo>& GetWinners() const noexcept { return winners_; }
  [[nodiscard]] std::int64_t GetHandNumber() const noexcept { return handNumber_; }
  [[nodiscard]] const std::optional<LastActionState>& GetLastAction() const noexcept { return lastAction_; }
  [[nodiscard]] std::int64_t GetTurnStartTime() const noexcept { return turnStartTime_; }
  [[nodiscard]] std::int64_t GetSmallBlind() const noexcept { return smallBlind_; }
  [[nodiscard]] std::int64_t GetBigBlind() const noexcept { return bigBlind_; }
  [[nodiscard]] const BettingRound* GetBettingRound() const noexcept {
    return bettingRound_ ? &*bettingRound_ : nullptr;
  }
  /// Whether the seat's player was dealt into the current hand and is still there.
  [[nodiscard]] bool TakesPart(int seat) const noexcept { return roster_.TakesPart(*players_, seat); }

 private:
  [[nodiscard]] bool bettingPhase() const noexcept;
  [[nodiscard]] bool eligible(int seat) const noexcept;
  [[nodiscard]] int getActivePlayerCount() const noexcept;
  [[nodiscard]] int nextEligible(int from) const noexcept;
  [[nodiscard]] int getNextActivePlayer(int from) const noexcept;
  [[nodiscard]] int seatOf(std::string_view player_id) const noexcept;
  [[nodiscard]] int countInHand() const noexcept;
  [[nodiscard]] int countCanAct() const noexcept;
  [[nodiscard]] std::int64_t now() const { return clock_(); }

  void rotateDealer();
  void postBlinds();
  void dealHoleCards();
  void startBettingRound(int first_seat);
  void advancePhase();
  void dealCommunityCards(int n);
  void resolveShowdown();
  void awardToLastPlayer();
  void storePots();
  Card drawCard();

  std::string tableID_;
  SeatList players_;
  Deck deck_;
  std::vector<Card> communityCards_;
  std::int64_t pot_ = 0;
  std::vector<SidePot> sidePots_;
  std::int64_t currentBet_ = 0;
  int dealerIndex_ = -1;
  int activePlayerIndex_ = 0;
  GamePhase phase_{PhaseWaiting};
  std::int64_t smallBlind_;
  std::int64_t bigBlind_;
  std::int64_t handNumber_ = 0;
  std::optional<LastActionState> lastAction_;
  std::int64_t turnStartTime_ = 0;
  std::optional<BettingRound> bettingRound_;
  std::vector<WinnerInfo> winners_;

  HandRoster roster_;
  int smallBlindIndex_ = -1;
  int bigBlindIndex_ = -1;
  bool blindsPosted_ = false;
  Clock clock_;
};

/// A new game (see `Game::Game`).
[[nodiscard]] std::unique_ptr<Game> NewGame(std::string table_id, SeatList players, std::int64_t small_blind,
                                            std::int64_t big_blind, Clock clock = {},
                                            std::shared_ptr<RandomSource> random = nullptr);

/// "player_id", "action", "amount" (left out when 0).
[[nodiscard]] json::Record ToJson(const LastActionState& a);
[[nodiscard]] Result<LastActionState> LastActionStateFromJson(const json::Json& j);
/// "player_id", "domain", "hole_cards", "hand_rank", "hand_score".
[[nodiscard]] json::Record ToJson(const ShowdownPlayer& p);
/// "players".
[[nodiscard]] json::Record ToJson(const ShowdownPayload& p);

}  // namespace quorvane::poker
