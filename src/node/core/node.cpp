#include "node/core/node.h"

namespace quorvane::node {

Node::Node() { logBuffer.reserve(kNodeLogLines); }
Node::~Node() = default;

void Node::SetMessageNotifier(std::shared_ptr<MessageNotifier> notifier) {
  std::unique_lock lock(mu);
  messageNotifier = std::move(notifier);
}

std::shared_ptr<MessageNotifier> Node::GetMessageNotifier() const {
  std::shared_lock lock(mu);
  return messageNotifier;
}

}  // namespace quorvane::node
