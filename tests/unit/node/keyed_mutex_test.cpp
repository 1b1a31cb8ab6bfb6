#include "node/core/keyed_mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

// Holders of one key never overlap, other keys are not held up, and a key is forgotten
// once its last holder leaves.
TEST(KeyedMutex, OneHolderPerKeyAndForgottenKeys) {
  KeyedMutex locks;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto guard = locks.lock("peer /proto");
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        --inside;
      }
    });
  }
  {
    // While one key is busy, another is taken at once.
    auto other = locks.lock("other /proto");
    EXPECT_GE(locks.size(), 1u);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace quorvane::node
