#include "node/messaging/loaders.h"

#include "node/core/node.h"

namespace quorvane::node {

Result<std::unordered_map<std::string, std::vector<DMMessage>>> loadAllDMs(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  return std::unordered_map<std::string, std::vector<DMMessage>>{};
}

void Node::loadPrivacySettings() {}

}  // namespace quorvane::node
