#include "util/task_group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  // A flood of refusals shows as one log line a second per task name, lanes included.
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(group.spawn("queued", [&](const Context&) { ++ran; }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(group.spawn_serial("lane", "queued", [&](const Context&) { ++ran; }));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[TASKS] test: queue full (1 running, 2 waiting), refused task queued\n");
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

// Lanes: one task at a time per key, in order; a snapshot waiting in its lane gives way
// to a newer one; other lanes are not held up by a busy one.
TEST(TaskGroup, SerialLanesKeepOrderAndReplaceWaitingSnapshots) {
  TaskGroup group(Context::background(), {.name = "test", .max_threads = 8, .max_queued = 256});
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  std::vector<int> snapshots, events;
  ASSERT_TRUE(group.spawn_serial("snap", "snapshot", [&](const Context&) {
    std::unique_lock lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    snapshots.push_back(0);
  }, TaskGroup::Replace::Pending));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(group.spawn_serial("snap", "snapshot", [&, i](const Context&) {
      std::lock_guard lock(mu);
      snapshots.push_back(i);
    }, TaskGroup::Replace::Pending));
  }
  EXPECT_EQ(group.queued(), 1u) << "waiting snapshots replace each other";
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(group.spawn_serial("events", "event", [&, i](const Context&) {
      std::lock_guard lock(mu);
      events.push_back(i);
    }));
  }
  // The event lane runs to its end while the snapshot lane is still blocked.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (events.size() == 50) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(events[i], i);
    EXPECT_TRUE(snapshots.empty());
    release = true;
  }
  cv.notify_all();
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (snapshots.size() == 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(group.close(5s));
  EXPECT_EQ(snapshots, (std::vector<int>{0, 100}));
  EXPECT_EQ(group.threads(), 0u);
  EXPECT_TRUE(TaskGroup::worker_thread_ids().empty()) << "close joins every worker";
  EXPECT_FALSE(group.spawn_serial("snap", "late", [](const Context&) {}));
}

}  // namespace
}  // namespace quorvane
