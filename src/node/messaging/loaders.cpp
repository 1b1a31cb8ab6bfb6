#include "node/messaging/loaders.h"

#include "node/core/node.h"

namespace quorvane::node {


}  // namespace quorvane::node
