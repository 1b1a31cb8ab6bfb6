#include "node/core/node.h"
#include "p2p/pubsub.h"

namespace quorvane::node {

// Ban notices are not acted on yet: the reader keeps the subscription drained so the
// topic never backs up, and ends when the subscription, the host or `readCtx` ends.
void Node::handleBanGossip(const Context& readCtx, std::shared_ptr<p2p::Subscription> sub) {
  // A wait for the next message does not watch the scope: cancelling the subscription
  // ends it at once.
  if (sub) readCtx.on_done([sub] { sub->cancel(); });
  while (sub && !readCtx.done()) {
    auto msg = sub->next(readCtx.with_timeout(std::chrono::seconds(30)));
    if (!msg && !msg.error().contains("deadline exceeded")) return;
  }
}

}  // namespace quorvane::node
