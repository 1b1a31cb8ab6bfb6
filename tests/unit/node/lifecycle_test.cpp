// Nodes built by `New` are created and closed in one process: closing one stops its
// tasks, handlers and host, frees the record, and leaves none of its threads behind.

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "node/core/construction.h"
#include "node_fixture.h"
#include "p2p/host.h"
#include "util/file.h"
#include "util/task_group.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

// The system IDs of this process's threads, from /proc/self/task.
std::set<long> threadIds() {
  std::set<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return ids;
  while (auto* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(std::stol(e->d_name));
  }
  ::closedir(dir);
  return ids;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::string loopbackAddr(const Node& n) {
  for (const auto& a : n.host->listen_addrs()) {
    if (auto port = a.tcp_port()) return fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *port, n.PeerID());
  }
  return {};
}

class NodeLifecycle : public testing::NodeFixture {};

// Fifty nodes in two rounds, each a bootnode and 24 ordinary nodes that registered with
// it: the bootnode's pushes, the nodes' upkeep and the presence watch are running when
// they are closed. Under ASan a node kept alive by one of its own tasks shows as a leak
// at exit, a task that outlives its node as a use after free.
TEST_F(NodeLifecycle, FiftyNodesCloseWithPushesRunningAndLeaveNoThreads) {
  constexpr int kRounds = 2, kPerRound = 25;
  const auto before = threadIds();
  for (int round = 0; round < kRounds; ++round) {
    auto bootBase = tempDir("life-boot");
    std::filesystem::create_directories(bootBase / "data");
    ASSERT_TRUE(file::write_file_atomic(bootBase / "data" / "sub_admins.json", "[\"round-admin\"]"));
    auto boot = New(ctx_, "boot", 0, bootBase.string(), {}, true, false, localSettings());
    ASSERT_TRUE(boot) << boot.error().message();
    const std::string bootAddr = loopbackAddr(**boot);
    std::vector<std::shared_ptr<Node>> nodes{std::move(*boot)};
    for (int i = 1; i < kPerRound; ++i) {
      auto n = New(ctx_, "n", 0, tempDir("life").string(), {bootAddr}, false, false, localSettings());
      ASSERT_TRUE(n) << n.error().message();
      nodes.push_back(*n);
    }
    // Pushes are flowing: every ordinary node has applied the bootnode's sub-administrators.
    EXPECT_TRUE(eventually(
        [&] {
          for (std::size_t i = 1; i < nodes.size(); ++i)
            if (!nodes[i]->IsSubAdmin("round-admin")) return false;
          return true;
        },
        20s));
    std::set<long> workers;
    for (long id : TaskGroup::worker_thread_ids())
      if (!before.contains(id)) workers.insert(id);
    EXPECT_FALSE(workers.empty());
    const std::size_t busy = threadIds().size();

    std::vector<std::weak_ptr<Node>> watched(nodes.begin(), nodes.end());
    // The bootnode first, while the others still push to it and dial it again.
    for (auto& n : nodes) {
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(n->Close());
      EXPECT_LT(std::chrono::steady_clock::now() - start, Node::kCloseTimeout + 1s);
      EXPECT_EQ(n->tasks->threads(), 0u);
      EXPECT_FALSE(n->tasks->spawn("late", [](const Context&) {}));
    }
    nodes.clear();
    for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_TRUE(watched[i].expired()) << "node " << i << " still held";
    // Every worker of these nodes has been joined: none is left in the process.
    const auto after = threadIds();
    for (long id : workers) EXPECT_FALSE(after.contains(id)) << "task thread " << id << " left after round " << round;
    // What stays is the network runtime's own few threads, not a set per node.
    EXPECT_LE(after.size(), before.size() + 64);
    std::printf("round %d: %zu threads before, %zu with %d nodes running, %zu after close (%zu were task workers)\n",
                round, before.size(), busy, kPerRound, after.size(), workers.size());
  }
}

}  // namespace
}  // namespace quorvane::node
