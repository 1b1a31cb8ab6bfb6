#pragma once
// CallManager: the node's call state. This build holds no call and no listener; call
// signalling is not available yet.

#include <memory>
#include <mutex>
#include <string>

namespace quorvane::node {

class Node;

class CallManager {
 public:
  [[nodiscard]] bool hasActiveCall() const {
    std::lock_guard lock(mu_);
    return !activeCallId_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::string activeCallId_;
};

/// The node's call manager, with no active call and no listener. Cannot fail.
std::shared_ptr<CallManager> NewCallManager(Node& node);

}  // namespace quorvane::node
