#include "util/task_group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RunsTasksWithItsScopeAndCloseWakesLoops) {
  TaskGroup group(Context::background(), {.name = "test", .max_threads = 4, .max_queued = 16});
  std::atomic<int> finished{0}, started{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn("loop", [&](const Context& ctx) {
      ++started;
      while (ctx.sleep_for(10s)) {
      }
      ++finished;
    }));
  }
  // Tasks not yet started when the group closes are dropped; these have all started.
  for (auto until = std::chrono::steady_clock::now() + 5s; started < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.close(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.threads(), 0u);
  EXPECT_FALSE(group.spawn("late", [](const Context&) {}));
}

TEST(TaskGroup, RefusesBeyondItsQueueAndDropsQueuedOnClose) {
  TaskGroup group(Context::background(), {.name = "test", .max_threads = 1, .max_queued = 2});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  ASSERT_TRUE(group.spawn("blocker", [&](const Context&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  std::atomic<int> ran{0};
  EXPECT_TRUE(group.spawn("queued", [&](const Context&) { ++ran; }));
  EXPECT_TRUE(group.spawn("queued", [&](const Context&) { ++ran; }));
  EXPECT_FALSE(group.spawn("queued", [&](const Context&) { ++ran; }));
  EXPECT_EQ(group.queued(), 2u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(group.close(5s));
  EXPECT_LE(ran.load(), 2);
}

TEST(TaskGroup, CloseFromInsideATaskDoesNotWaitForItself) {
  auto group = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = "test"});
  std::atomic<bool> result{false}, done{false};
  ASSERT_TRUE(group->spawn("closer", [&, g = group.get()](const Context&) {
    result = g->close(2s);
    done = true;
  }));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(result.load());
  EXPECT_TRUE(group->close(5s));
}

}  // namespace
}  // namespace quorvane
