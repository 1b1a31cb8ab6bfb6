#pragma once
// Per-recipient ordering of table snapshots. Each (table, peer) has at most one delivery
// task; a snapshot made while one is in flight waits, and a newer one replaces it, so a
// peer receives a table's snapshots in the order they were made and never an older one
// after a newer one.

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorvane::node::games {

class SnapshotOutbox {
 public:
  /// Queues `line` for `key`. True when no delivery runs for the key: the caller must start
  /// one, which takes the line from `next`.
  bool put(const std::string& key, std::string line) {
    std::lock_guard l(mu_);
    Slot& s = slots_[key];
    s.pending = std::move(line);
    if (s.busy) return false;
    s.busy = true;
    return true;
  }
  /// The line to send next for `key`, or nullopt: the delivery ends and the next `put`
  /// starts a new one.
  std::optional<std::string> next(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    if (!it->second.pending) {
      slots_.erase(it);
      return std::nullopt;
    }
    std::optional<std::string> line = std::move(it->second.pending);
    it->second.pending.reset();
    return line;
  }

 private:
  struct Slot {
    bool busy = false;
    std::optional<std::string> pending;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace quorvane::node::games
