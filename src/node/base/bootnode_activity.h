#pragma once
// What a bootnode is busy with, and the guard of domain operations in progress.
//
// Both tables belong to the process, not to a Node: they start empty and are never saved.
// - The domain-operation guard refuses a second operation on a name while one is in
//   progress in this process. The key is the name exactly as passed (the domain service
//   passes the full name with ".tovr" for registrations and deletions alike, so the two
//   exclude each other). A claim older than 180 s counts as stale and is replaced.
// - The activity map holds one `BootnodeActivity` per bootnode peer ID; a process writes
//   only its own ID. The pool's idle-first selectors skip busy bootnodes.
//
// A bootnode operation runs: `TryStartDomainRegistration` (domain operations; refuse on
// false), `SetBootnodeActivity`, the work, then on every way out
// `ClearBootnodeActivity` and `FinishDomainRegistration`.
//
// All operations are thread-safe and never fail. None takes any other lock, so the pool
// may call `GetBootnodeActivity` while it holds its own lock (order: pool, activities).
//
// The free functions act on the process-wide `ActivityTables::process()`. Tests make
// their own `ActivityTables` with a fake clock and a captured scheduler.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorvane::node {

class ActivityTimer;

struct BootnodeActivity {
  /// "register", "delete", "ban" or "unban". JSON key "action".
  std::string Action;
  /// The domain name, or the peer ID being banned or unbanned. JSON key "target".
  std::string Target;
  /// When the operation began. JSON key "startedAt".
  std::chrono::system_clock::time_point StartedAt;
};

/// Age after which a domain-operation claim is stale.
inline constexpr std::chrono::seconds kDomainOperationStaleAfter{180};
/// Delay between `ClearBootnodeActivity` and the removal of the record.
inline constexpr std::chrono::seconds kActivityClearDelay{2};

/// A duration as whole seconds in hours, minutes and seconds with unit letters:
/// "0s", "59s", "1m5s", "3m0s", "1h0m0s" (rounded to the nearest second, halves up).
std::string formatElapsed(std::chrono::nanoseconds d);

class ActivityTables {
 public:
  struct Clock {
    /// Elapsed-time source of the guard.
    std::function<std::chrono::steady_clock::time_point()> steady;
    /// Wall time stamped into `StartedAt`.
    std::function<std::chrono::system_clock::time_point()> wall;
  };
  /// Runs `fn` after `delay` without blocking the caller.
  using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  /// Real clocks and a timer thread of the tables' own, unless given. The timer thread
  /// starts with the first scheduled task; destroying the tables drops what is still
  /// pending and joins it.
  explicit ActivityTables(Clock clock = {}, Scheduler scheduler = {});
  ~ActivityTables();
  ActivityTables(const ActivityTables&) = delete;
  ActivityTables& operator=(const ActivityTables&) = delete;

  /// The tables of this process (destroyed with the process's other statics).
  static ActivityTables& process();

  /// True: the name is now claimed. False: a claim younger than 180 s exists; logs
  /// "[BOOTNODE POOL] Domain %s registration already in progress (started %s ago)". A claim
  /// of 180 s or more is replaced after "[BOOTNODE POOL] Domain %s registration was stale
  /// (started %s ago), allowing retry".
  bool TryStartDomainRegistration(const std::string& domain);
  /// Releases the claim; a name not claimed is no error.
  void FinishDomainRegistration(const std::string& domain);

  /// Records an activity starting now, replacing any previous one; logs
  /// "[BOOTNODE ACTIVITY] %s: %s %s" (first 16 characters of the ID, action, target).
  void SetBootnodeActivity(const std::string& peerID, const std::string& action, const std::string& target);
  /// Returns at once; 2 s later removes whatever record the ID holds then and logs
  /// "[BOOTNODE ACTIVITY] %s: cleared". Until then the bootnode still counts as busy.
  void ClearBootnodeActivity(const std::string& peerID);
  /// The current record, or nullopt when the bootnode is idle.
  std::optional<BootnodeActivity> GetBootnodeActivity(const std::string& peerID) const;

 private:
  Clock clock_;
  Scheduler scheduler_;

  std::mutex domainRegistrationInProgressMu_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> domainRegistrationInProgress_;

  mutable std::shared_mutex bootnodeActivitiesMu_;
  std::map<std::string, BootnodeActivity, std::less<>> bootnodeActivities_;

  // Last, so it stops (and its tasks stop using the maps) before the maps go.
  std::unique_ptr<ActivityTimer> timer_;
};

bool TryStartDomainRegistration(const std::string& domain);
void FinishDomainRegistration(const std::string& domain);
void SetBootnodeActivity(const std::string& peerID, const std::string& action, const std::string& target);
void ClearBootnodeActivity(const std::string& peerID);
std::optional<BootnodeActivity> GetBootnodeActivity(const std::string& peerID);

}  // namespace quorvane::node
