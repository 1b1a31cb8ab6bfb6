#include "support/test_node.h"

#include <filesystem>

#include "node/base/system_settings.h"
#include "support/mem_stream.h"
#include "util/task_group.h"

namespace quorvane::fuzz {

std::unique_ptr<node::Node> testNode(std::string_view name) {
  auto n = std::make_unique<node::Node>();
  n->dataDir = scratchDir(name);
  n->settings = std::make_shared<node::SystemSettings>();
  n->BootnodePeerIDs = {kPeerC};
  n->tasks = std::make_shared<TaskGroup>(n->ctx, TaskGroup::Options{.name = "fuzz"});
  n->pushTasks = std::make_shared<TaskGroup>(n->ctx, TaskGroup::Options{.name = "fuzz-push"});
  return n;
}

void clearDataDir(const node::Node& n) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(n.dataDir, ec)) std::filesystem::remove_all(e.path(), ec);
}

}  // namespace quorvane::fuzz
