#pragma once
// The games manager: the node's poker tables. This build holds no tables; saving and
// loading find nothing to do.

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "util/error.h"

namespace quorvane::node::games {

class Manager {
 public:
  /// Stored under the write lock; run in a task of its own after each change of the
  /// table set.
  void SetSaveCallback(std::function<void()> cb) {
    std::unique_lock lock(mu_);
    saveCallback_ = std::move(cb);
  }
  /// Writes the saved tables file. Nothing to write while there are no tables.
  Status SaveToFile(const std::string& dataDir) { return ok(); }
  /// Recreates the saved tables; a missing file is no error.
  Status LoadFromFile(const std::string& dataDir) { return ok(); }
  [[nodiscard]] std::size_t tableCount() const {
    std::shared_lock lock(mu_);
    return 0;
  }

 private:
  mutable std::shared_mutex mu_;
  std::function<void()> saveCallback_;
};

}  // namespace quorvane::node::games
