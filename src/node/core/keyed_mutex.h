#pragma once
// KeyedMutex: one mutex per key, made on first use and dropped when its last holder
// leaves, so a map of keys from the network does not grow with every key ever seen.
// Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvane::node {

class KeyedMutex {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // holders and waiters, under the owner's `mu_`
  };

 public:
  /// Holds the key's mutex until destroyed.
  class Guard {
   public:
    Guard(KeyedMutex& owner, std::string key, std::shared_ptr<Entry> entry)
        : owner_(&owner), key_(std::move(key)), entry_(std::move(entry)) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      entry_->mu.unlock();
      std::lock_guard lock(owner_->mu_);
      if (--entry_->users == 0) owner_->entries_.erase(key_);
    }

   private:
    KeyedMutex* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  /// Waits for the mutex of `key` and returns its holder.
  [[nodiscard]] Guard lock(std::string key) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mu_);
      auto& slot = entries_[key];
      if (!slot) slot = std::make_shared<Entry>();
      ++slot->users;
      entry = slot;
    }
    entry->mu.lock();
    return Guard(*this, std::move(key), std::move(entry));
  }

  /// Keys held or waited for now.
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
};

}  // namespace quorvane::node
