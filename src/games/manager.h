#pragma once
// The games manager: this node's poker tables. It creates and deletes tables, seats and
// unseats players, starts games and hands, applies actions, deals the next hand and
// notifies local subscribers of every change. It knows nothing of authorities or peers;
// which node may change a table is the caller's decision.
//
// Thread-safety: every method may be called from any thread. Lock order: the manager's
// table lock before a table's own lock; the subscribers' lock is never held with another.
// Every call into a table's game runs under that table's write lock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "games/table.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::games {

/// Chips and settings as a client or peer passes them.
struct PlayerActionPayload {
  std::string Action;
  std::int64_t Amount = 0;
};

/// A bounded queue of change notices for one subscriber. Offers never wait: a full queue
/// misses the notice. Once closed nothing is queued any more.
class Subscription {
 public:
  static constexpr std::size_t kCapacity = 100;

  /// False when the notice was dropped (full or closed).
  bool offer(const TableInfo& info);
  /// Waits up to `timeout` for a notice; nullopt on time-out or when closed and empty.
  std::optional<TableInfo> pop(std::chrono::milliseconds timeout);
  void close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TableInfo> q_;
  bool closed_ = false;
};
using SubscriptionPtr = std::shared_ptr<Subscription>;

class Manager {
 public:
  /// How the manager runs its save task: the node hands in its task group; without one
  /// (tests) the save runs on the calling thread.
  using Spawner = std::function<void(std::function<void()>)>;
  explicit Manager(poker::Clock clock = {}) : clock_(std::move(clock)) {}

  void SetSpawner(Spawner s);
  /// Run after each creation or deletion of a table.
  void SetSaveCallback(std::function<void()> cb);

  /// Fills the defaults (blinds 10/20, buy-ins 20 and 100 big blinds, seat count 8, name
  /// "Table N"). Settings whose defaults do not fit in 64 bits are refused.
  Result<std::shared_ptr<Table>> CreatePokerTable(TableConfig settings, std::string_view creatorID);
  /// "table already exists" when the ID is taken. `prepare` (authority, admin mark) runs on
  /// the new table before any other thread can see it, so no message handled meanwhile
  /// finds it half set up; it must not call this manager.
  Result<std::shared_ptr<Table>> CreatePokerTableWithID(std::string_view tableID, TableConfig settings,
                                                        std::string_view creatorID,
                                                        const std::function<void(Table&)>& prepare = {});
  [[nodiscard]] std::shared_ptr<Table> GetPokerTable(std::string_view tableID) const;
  [[nodiscard]] std::vector<std::shared_ptr<Table>> GetPokerTables() const;
  [[nodiscard]] std::size_t GetTableCount() const;
  [[nodiscard]] std::size_t tableCount() const { return GetTableCount(); }
  /// "table not found"; "cannot delete table while game is in progress".
  Status DeletePokerTable(std::string_view tableID);
  void ForceDeletePokerTable(std::string_view tableID);

  Status JoinPokerTable(std::string_view tableID, std::string_view peerID, std::string_view domain, int seat,
                        std::int64_t buyIn);
  /// Deals the first hand once two seats are taken and no game is in progress.
  bool TryAutoStartGame(std::string_view tableID);
  /// Folds a player in a running hand (chips already bet stay in the pots), empties the
  /// seat, and ends the game once its hand is settled and fewer than two players with
  /// chips remain.
  Status LeavePokerTable(std::string_view tableID, std::string_view peerID);
  Status StartPokerGame(std::string_view tableID);
  Status ProcessPokerAction(std::string_view tableID, std::string_view peerID, const PlayerActionPayload& action);
  Status ProcessPokerActionSimple(std::string_view tableID, std::string_view peerID, std::string_view action,
                                  std::int64_t amount);
  /// After a hand: removes busted players, then deals the next hand or ends the game.
  bool CheckAndStartNextHand(std::string_view tableID);
  Result<GameStatePayload> GetTableState(std::string_view tableID, std::string_view viewer) const;
  void SyncPokerTableState(std::string_view tableID, const GameStatePayload& s, const std::vector<std::string>& keep);
  /// Folds every player whose turn has lasted more than 30 s; the tables where a fold
  /// was applied.
  std::vector<std::string> CheckTurnTimeouts();
  /// Removes empty tables older than 30 minutes.
  void CleanupInactiveTables();
  [[nodiscard]] static json::Record GetGamesList();
  [[nodiscard]] static TableConfig GetPokerTableConfig(std::string name, std::int64_t sb, std::int64_t bb,
                                                       std::int64_t minBuyIn, std::int64_t maxBuyIn,
                                                       std::int64_t maxPlayers);

  SubscriptionPtr Subscribe(std::string_view tableID);
  void Unsubscribe(std::string_view tableID, const SubscriptionPtr& sub);
  /// Offers the table's summary to each of its subscribers.
  void broadcastTableState(std::string_view tableID);

  /// Saves the table list in a task of its own, as after a creation. For a table's authority
  /// or admin flag set after its creation: the list holds both, and the save that follows the
  /// creation may already have run without them.
  void SaveSoon() { triggerSave(); }
  /// Writes games/poker_tables.json (saves are serialised; the file is replaced whole).
  Status SaveToFile(const std::string& dataDir);
  /// Recreates the saved tables, empty and waiting; a missing file is no error.
  Status LoadFromFile(const std::string& dataDir);

 private:
  Result<std::shared_ptr<Table>> createLocked(std::string id, TableConfig settings, std::string_view creatorID,
                                              const std::function<void(Table&)>& prepare = {});
  void triggerSave();

  poker::Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Table>, std::less<>> pokerTables_;
  std::function<void()> saveCallback_;
  Spawner spawner_;

  mutable std::shared_mutex subscribersMu_;
  std::map<std::string, std::vector<SubscriptionPtr>, std::less<>> subscribers_;

  std::mutex saveMu_;
};

/// Fills the creation defaults; an error when they do not fit in 64 bits.
Result<TableConfig> ApplyTableDefaults(TableConfig c, std::size_t tablesBefore);
/// The middle of a buy-in range, remainder dropped; an error when it does not fit.
Result<std::int64_t> MiddleBuyIn(std::int64_t minBuyIn, std::int64_t maxBuyIn);

}  // namespace quorvane::games
