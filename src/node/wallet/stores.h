#pragma once
// The transaction and notification lists of the wallet. This build keeps both empty:
// `load` finds nothing to read and the lists start empty at every start.

#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"

namespace quorvane::node {

class TransactionsManager {
 public:
  explicit TransactionsManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  void load() {}
  [[nodiscard]] std::vector<json::Record> list() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::string dataDir_;
  mutable std::mutex mu_;
  std::vector<json::Record> items_;
};

class NotificationsManager {
 public:
  explicit NotificationsManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}
  void load() {}
  [[nodiscard]] std::vector<json::Record> list() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::string dataDir_;
  mutable std::mutex mu_;
  std::vector<json::Record> items_;
};

}  // namespace quorvane::node
