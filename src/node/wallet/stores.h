#pragma once
// The wallet history (transactions.json) and the user's notifications
// (notifications.json): two short lists in the data folder, newest first, each replaced
// whole on disk after every change.
//
// Both stores are thread-safe. Every change is written at once, and the saves of one
// store are serialised together with the change they record, so the file always ends
// with the newest list (an older snapshot never lands last). A failed save leaves the
// list in memory changed and returns the error.
//
// An entry with a non-empty `tx_hash` that the list already holds is a duplicate: the
// add reports success and changes nothing. Entries with an empty `tx_hash` are never
// duplicates.

#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

/// A time stamp of a stored record; empty is the zero time ("0001-01-01T00:00:00Z").
using StoredTime = std::optional<json::SysTime>;

/// RFC 3339 text with fractional seconds; the zero time for an empty value.
std::string formatStoredTime(const StoredTime& t);
/// The inverse of `formatStoredTime`; errors name the text.
Result<StoredTime> parseStoredTime(std::string_view text);

/// One wallet history entry. `type` is "sent" or "received"; `amount` is decimal text of
/// token base units.
struct Transaction {
  std::string type;
  std::string amount;
  std::string address;
  std::string domain;
  std::string tx_hash;
  std::string message;
  StoredTime timestamp;

  /// Fields in their stored order; "message" left out when empty.
  [[nodiscard]] json::Record toJson() const;
  static Result<Transaction> fromJson(const json::Json& v);
};

/// One user notification. `type` is "token_received" or "domain_payment".
struct Notification {
  std::string id;
  std::string type;
  std::string title;
  std::string message;
  std::string amount{};
  std::string from_peer{};
  std::string from_domain{};
  std::string tx_hash{};
  StoredTime timestamp{};
  bool read = false;

  /// Fields in their stored order; "amount", "from_peer", "from_domain" and "tx_hash"
  /// left out when empty.
  [[nodiscard]] json::Record toJson() const;
  static Result<Notification> fromJson(const json::Json& v);
};

inline constexpr std::size_t kMaxTransactions = 100;
inline constexpr std::size_t kMaxNotifications = 50;

/// transactions.json (mode 0600), at most 100 entries after any add.
class TransactionsManager {
 public:
  explicit TransactionsManager(std::string dataDir);

  /// Reads the file once at start. A missing file is an empty list; an unreadable or
  /// unparsable one is logged and gives an empty list.
  void load();
  /// Writes the list. Errors: "failed to marshal transactions: %w",
  /// "failed to write transactions: %w".
  Status save();
  /// Puts `tx` first (unchanged, a zero time stamp stays zero) and saves.
  Status AddTransaction(Transaction tx);
  /// The `n` newest entries; `n` of 0 or less, or above the size, means all.
  [[nodiscard]] std::vector<Transaction> GetRecentTransactions(int n) const;
  [[nodiscard]] std::vector<Transaction> GetAllTransactions() const;

 private:
  Status saveLocked();

  std::string dataDir_;
  // Held from the change to the end of its file write, so saves land in change order.
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;
  std::vector<Transaction> transactions_;
};

/// notifications.json (mode 0644), at most 50 entries after any add.
class NotificationsManager {
 public:
  explicit NotificationsManager(std::string dataDir);

  /// Reads the file; a missing file is no error. The caller at start-up ignores errors.
  Status load();
  Status save();
  /// An empty `id` becomes the current Unix time in nanoseconds (decimal); an empty time
  /// stamp becomes now. Puts the entry first and saves.
  Status AddNotification(Notification n);
  /// The unread entries, newest first (an empty list when there are none).
  [[nodiscard]] std::vector<Notification> GetUnreadNotifications() const;
  /// Sets the read flag of the newest entry with `id` and saves; "notification not
  /// found" (nothing written) when none has it.
  Status MarkAsRead(std::string_view id);
  /// Sets every read flag and saves.
  Status MarkAllAsRead();
  /// Empties the list; the file then holds an empty array.
  Status ClearAll();
  /// The `limit` newest entries; 0 or less, or above the size, means all.
  [[nodiscard]] std::vector<Notification> GetAllNotifications(int limit) const;
  [[nodiscard]] int GetUnreadCount() const;

 private:
  Status saveLocked();

  std::string dataDir_;
  mutable std::shared_mutex mu_;
  std::vector<Notification> notifications_;
};

}  // namespace quorvane::node
