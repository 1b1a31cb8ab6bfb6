#include "node/calls/call_manager.h"

namespace quorvane::node {

std::shared_ptr<CallManager> NewCallManager(Node&) { return std::make_shared<CallManager>(); }

}  // namespace quorvane::node
