#include "p2p/worker_pool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_hosts.h"

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;

using testing::Gate;

bool eventually(const std::function<bool()>& cond) { return testing::wait_until(cond); }

bool post(WorkerPool& pool, std::function<void()> fn) { return pool.post(fn); }

TEST(WorkerPool, OneThreadRunsJobsInTheOrderPosted) {
  WorkerPool pool(1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(post(pool, [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);  // let the thread go idle now and then
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 500;
  }));
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
}

TEST(WorkerPool, EveryThreadBusyAndTheQueueFullRefuses) {
  WorkerPool pool(2, 30s, 3);
  Gate gate;
  std::atomic<int> started{0}, ran{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(post(pool, [&] {
      ++started;
      gate.wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started == 2; }));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(post(pool, [&] { ++ran; })) << i;
  std::function<void()> refused = [&] { ++ran; };
  EXPECT_FALSE(pool.post(refused));
  EXPECT_TRUE(refused) << "a refused job is left with the caller";
  gate.open();
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}

TEST(WorkerPool, AnIdleThreadTakesTheNextJobAndEndsAfterItsIdleTime) {
  WorkerPool pool(4, 100ms);
  std::promise<pid_t> first, second;
  ASSERT_TRUE(post(pool, [&] { first.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); }));
  pid_t tid = first.get_future().get();
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(tid);
  ASSERT_TRUE(post(pool, [&] { second.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); }));
  EXPECT_EQ(second.get_future().get(), tid) << "the waiting thread was not reused";
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(task); })) << "the idle thread did not end";
  // A job posted after the thread ended gets a thread of its own.
  std::promise<void> third;
  ASSERT_TRUE(post(pool, [&] { third.set_value(); }));
  EXPECT_EQ(third.get_future().wait_for(10s), std::future_status::ready);
}

TEST(WorkerPool, StopDropsQueuedJobsWaitsForTheRunningOneAndRefusesLaterOnes) {
  WorkerPool pool(1);
  Gate gate;
  std::atomic<bool> running{false}, finished{false}, queuedRan{false};
  auto captured = std::make_shared<int>(0);
  ASSERT_TRUE(post(pool, [&] {
    running = true;
    gate.wait();
    finished = true;
  }));
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  ASSERT_TRUE(post(pool, [&, captured] { queuedRan = true; }));
  ASSERT_EQ(captured.use_count(), 2);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.stop();
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return captured.use_count() == 1; })) << "the queued job was not dropped";
  EXPECT_FALSE(stopped) << "stop returned while a job ran";
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(post(pool, [] {}));
}

TEST(WorkerPool, StopWakesWaitingThreadsAndAJobMayStopItsOwnPool) {
  auto pool = std::make_unique<WorkerPool>(3, 30s);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(post(*pool, [&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 3; }));
  std::promise<bool> inside;
  ASSERT_TRUE(post(*pool, [&] {
    pool->stop();  // does not wait for itself
    inside.set_value(pool->on_worker_thread());
  }));
  auto f = inside.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  pool.reset();  // the idle threads were told to end: no wait of 30 s
}

// Many posters and threads that go idle after a millisecond: jobs are handed to threads
// while their idle time runs out, and none may be lost.
TEST(WorkerPool, NoJobIsLostWhileThreadsComeAndGo) {
  WorkerPool pool(4, 1ms);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 6; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) {
        while (!post(pool, [&] { ++ran; })) std::this_thread::yield();
        if ((i + p) % 97 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(eventually([&] { return ran == 6000; })) << ran;
}

}  // namespace
}  // namespace quorvane::p2p
