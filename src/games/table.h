#pragma once
// One poker table as this node knows it: settings, the eight seats it shares with its game,
// creator and authority, and the two views that leave it (the list summary and one
// viewer's full state).
//
// Thread-safety: every public method takes the table's own lock for its whole duration
// (write lock for changes, read lock for views). The game has no lock of its own; callers
// that need several steps on one hand at once (the games manager) use `WithWriteLock`, which
// hands out the unlocked form of the table for the duration of one callable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "games/poker/game.h"
#include "games/poker/player.h"
#include "games/poker/pot.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::games {

using poker::MaxPlayersPerTable;

struct TableConfig {
  std::string Name;
  std::int64_t SmallBlind = 0;
  std::int64_t BigBlind = 0;
  std::int64_t MinBuyIn = 0;
  std::int64_t MaxBuyIn = 0;
  std::int64_t MaxPlayers = 0;
};

/// The list summary of a table.
struct TableInfo {
  std::string TableID;
  std::string Name;
  std::int64_t SmallBlind = 0, BigBlind = 0, MinBuyIn = 0, MaxBuyIn = 0, MaxPlayers = 0;
  std::int64_t PlayerCount = 0;
  std::string Status;
  json::SysTime CreatedAt;

  bool operator==(const TableInfo&) const = default;
};
[[nodiscard]] json::Record ToJson(const TableInfo& t);
/// The summary's keys up to "status", for records that extend it.
void WriteSummaryFields(json::Record& r, const TableInfo& t);

/// The full state of a table as one viewer may see it.
struct GameStatePayload {
  std::string TableID;
  std::string TableName;
  std::string Phase;
  std::vector<poker::PlayerState> Players;
  std::vector<poker::Card> CommunityCards;
  std::int64_t Pot = 0;
  std::vector<poker::SidePot> SidePots;
  std::int64_t CurrentBet = 0;
  int CurrentPlayer = 0;
  int DealerIndex = 0;
  std::int64_t SmallBlind = 0, BigBlind = 0, MinBuyIn = 0, MaxBuyIn = 0;
  std::int64_t HandNumber = 0;
  std::optional<poker::LastActionState> LastAction;
  std::int64_t TurnStartTime = 0;
  std::int64_t TurnTimeout = poker::DefaultTurnTimeout;
  std::vector<poker::WinnerInfo> Winners;
};
[[nodiscard]] json::Record ToJson(const GameStatePayload& s);
[[nodiscard]] Result<GameStatePayload> GameStatePayloadFromJson(const json::Json& j);

class Table;

/// The table's fields without locking, for one locked section (`Table::WithWriteLock`).
class TableState {
 public:
  Status AddPlayer(std::string_view peerID, std::string_view domain, int seat, std::int64_t buyIn);
  Status RemovePlayer(std::string_view peerID);
  std::vector<std::string> RemoveBustedPlayers();
  [[nodiscard]] poker::Player* GetPlayer(std::string_view peerID);
  [[nodiscard]] int GetPlayerCount() const;
  [[nodiscard]] std::vector<const poker::Player*> GetActivePlayers() const;
  [[nodiscard]] int GetFirstAvailableSeat() const;
  [[nodiscard]] int SeatForJoin(int seat, std::string_view peerID) const;
  Result<poker::Game*> StartGame();
  [[nodiscard]] poker::Game* GetGame() { return game_.get(); }
  [[nodiscard]] const poker::Game* GetGame() const { return game_.get(); }
  void SetGame(std::unique_ptr<poker::Game> g) { game_ = std::move(g); }
  [[nodiscard]] bool IsGameInProgress() const;
  /// Clears every seated player's cards and bets and makes them "active".
  void ResetSeats();
  [[nodiscard]] TableInfo ToInfo() const;
  [[nodiscard]] GameStatePayload ToGameState(std::string_view viewer) const;
  void SyncFromRemoteState(const GameStatePayload& s, const std::vector<std::string>& keep);
  [[nodiscard]] const TableConfig& Config() const { return config_; }
  [[nodiscard]] const std::string& ID() const { return id_; }
  [[nodiscard]] bool AdminCreated() const { return adminCreated_; }

 private:
  friend class Table;
  std::unique_ptr<poker::Game> newGame() const;

  std::string id_;
  TableConfig config_;
  poker::SeatList players_ = poker::MakeSeatList();
  json::SysTime createdAt_;
  std::string creatorID_;
  std::string authorityID_;
  bool adminCreated_ = false;
  std::unique_ptr<poker::Game> game_;
  poker::Clock clock_;
};

class Table {
 public:
  /// Eight empty seats, no game, created now. `MaxPlayers` outside 1..8 becomes 8; the
  /// table is admin-created when the creator ID is "admin:" followed by something.
  /// `clock` drives the turn clock of the games this table makes (tests).
  Table(std::string id, TableConfig config, std::string creatorID, poker::Clock clock = {});
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  [[nodiscard]] const std::string& ID() const { return s_.id_; }
  [[nodiscard]] TableConfig Config() const;
  [[nodiscard]] std::string CreatorID() const;
  [[nodiscard]] json::SysTime CreatedAt() const;

  void SetAuthority(std::string_view peerID);
  [[nodiscard]] std::string GetAuthority() const;
  /// Against `AuthorityID`, or against the creator while no authority is recorded.
  [[nodiscard]] bool IsAuthority(std::string_view peerID) const;
  void SetAdminCreated(bool v);
  [[nodiscard]] bool IsAdminCreated() const;

  Status AddPlayer(std::string_view peerID, std::string_view domain, int seat, std::int64_t buyIn);
  Status RemovePlayer(std::string_view peerID);
  std::vector<std::string> RemoveBustedPlayers();
  [[nodiscard]] std::optional<poker::Player> GetPlayer(std::string_view peerID) const;
  [[nodiscard]] int GetPlayerCount() const;
  [[nodiscard]] std::vector<poker::Player> GetActivePlayers() const;
  [[nodiscard]] std::vector<int> GetAvailableSeats() const;
  [[nodiscard]] int GetFirstAvailableSeat() const;
  /// The seat a join naming `seat` is given by the authority: that seat, unless another
  /// player holds it, then the first free one (a joiner names the first free seat of its own
  /// copy of the table, which may not know every seat). `seat` when none is free.
  [[nodiscard]] int SeatForJoin(int seat, std::string_view peerID) const;

  /// Creates the game when there is none (no hand is started). "need at least 2 players
  /// to start a game" with fewer than two seated players who play and have chips.
  Status StartGame();
  [[nodiscard]] bool HasGame() const;
  void SetGame(std::unique_ptr<poker::Game> g);
  /// A game exists and its phase is not "waiting" (the showdown pause counts).
  [[nodiscard]] bool IsGameInProgress() const;
  /// The game's phase, or empty when there is none.
  [[nodiscard]] std::string GamePhase() const;

  [[nodiscard]] TableInfo ToInfo() const;
  [[nodiscard]] GameStatePayload ToGameState(std::string_view viewer) const;
  /// Overwrites seats and game fields from the authority's snapshot; the first peer ID of
  /// `keep` keeps its seat even when the snapshot lacks it.
  void SyncFromRemoteState(const GameStatePayload& s, const std::vector<std::string>& keep);

  /// Runs `fn(TableState&)` under the write lock and returns its result.
  template <typename F>
  auto WithWriteLock(F&& fn) {
    std::unique_lock lock(mu_);
    return fn(s_);
  }
  template <typename F>
  auto WithReadLock(F&& fn) const {
    std::shared_lock lock(mu_);
    return fn(static_cast<const TableState&>(s_));
  }

 private:
  mutable std::shared_mutex mu_;
  TableState s_;
};

std::shared_ptr<Table> NewTable(std::string id, TableConfig config, std::string creatorID, poker::Clock clock = {});

}  // namespace quorvane::games
