#pragma once
// The transaction and notification lists of the wallet. This build keeps both empty:
// `load` finds nothing to read and the lists start empty at every start.

#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"

namespace quorvane::node {

/// A list of JSON records kept for one store file of the data folder. Thread-safe.
class RecordList {
 public:
  explicit RecordList(std::string dataDir) : dataDir_(std::move(dataDir)) {}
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

class TransactionsManager : public RecordList {
 public:
  using RecordList::RecordList;
};

class NotificationsManager : public RecordList {
 public:
  using RecordList::RecordList;
};

}  // namespace quorvane::node
