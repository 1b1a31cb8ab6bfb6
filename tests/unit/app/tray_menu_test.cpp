#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/entry.h"
#include "app/tray_icon.h"

namespace quorvane::app {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::promise<int> exited;
  std::atomic<int> restarts{0};
  std::vector<std::string> restartArgs;
  bool guardHeldAtRestart = true;
  bool failRestart = false;
  std::atomic<bool> ran{false};
};

TrayActions actionsFor(Recorder& r, std::optional<platform::SingleInstance>& guard) {
  TrayActions a;
  a.exit = [&r](int status) { r.exited.set_value(status); };
  a.executablePath = [] { return std::filesystem::path("/bin/true"); };
  a.restart = [&r, &guard](const std::filesystem::path&, const std::vector<std::string>& args) -> Status {
    r.guardHeldAtRestart = guard && guard->held();
    r.restartArgs = args;
    ++r.restarts;
    if (r.failRestart) return fail("no such file");
    return ok();
  };
  a.runNode = [&r]() -> Status {
    r.ran = true;
    return ok();
  };
  return a;
}

std::optional<platform::SingleInstance> takeGuard(const std::string& name) {
  auto g = platform::SingleInstance::acquire(name);
  return g && *g ? std::move(*g) : std::nullopt;
}

TEST(TrayIcon, OneImageOf32By32At32Bits) {
  const auto& icon = trayIcon();
  ASSERT_EQ(icon.size(), 4286u);
  EXPECT_EQ(icon[2], 1);   // type: icon
  EXPECT_EQ(icon[4], 1);   // one image
  EXPECT_EQ(icon[6], 32);  // width
  EXPECT_EQ(icon[7], 32);  // height
  EXPECT_EQ(icon[12], 32); // bits per pixel
}

TEST(TrayMenu, ItemsTooltipAndStartUpTask) {
  platform::HeadlessTray tray;
  Recorder r;
  std::optional<platform::SingleInstance> guard;
  TrayThreads threads;
  auto menu = onReady(tray, guard, {}, actionsFor(r, guard), threads);
  EXPECT_EQ(tray.menu(), (std::vector<std::string>{"Open App", "Restart App", "-", "Quit"}));
  EXPECT_EQ(tray.tooltip(), "Connected to Quorvane");
  EXPECT_EQ(tray.iconSize(), 4286u);
  for (int i = 0; i < 200 && !r.ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(r.ran);
  tray.click(menu.quit);
  EXPECT_EQ(r.exited.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TrayMenu, QuitEndsTheProcessAtOnce) {
  platform::HeadlessTray tray;
  Recorder r;
  std::optional<platform::SingleInstance> guard;
  TrayThreads threads;
  auto menu = onReady(tray, guard, {}, actionsFor(r, guard), threads);
  std::thread runner([&] { tray.run({}, {}); });
  tray.click(menu.open);  // opens nothing: no address yet
  tray.click(menu.quit);
  auto f = r.exited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  runner.join();  // the tray was asked to quit
  EXPECT_EQ(r.restarts, 0);
}

TEST(TrayMenu, RestartReleasesTheGuardAndKeepsTheArguments) {
  std::string name = fmt::format("QuorvaneTrayTest{}", ::getpid());
  platform::HeadlessTray tray;
  Recorder r;
  auto guard = takeGuard(name);
  ASSERT_TRUE(guard);
  std::vector<std::string> args{"-datadir", "/tmp/x", "-no-webview"};
  TrayThreads threads;
  auto menu = onReady(tray, guard, args, actionsFor(r, guard), threads);
  tray.click(menu.restart);
  auto f = r.exited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), 0);
  EXPECT_FALSE(r.guardHeldAtRestart);
  EXPECT_EQ(r.restartArgs, args);
  // The guard is free for the new copy.
  EXPECT_TRUE(takeGuard(name));
}

TEST(TrayMenu, FailedRestartKeepsRunningAndTakesTheGuardBack) {
  std::string name = fmt::format("QuorvaneTrayFail{}", ::getpid());
  platform::HeadlessTray tray;
  Recorder r;
  r.failRestart = true;
  auto guard = takeGuard(name);
  ASSERT_TRUE(guard);
  TrayThreads threads;
  auto menu = onReady(tray, guard, {}, actionsFor(r, guard), threads);
  tray.click(menu.restart);
  for (int i = 0; i < 400 && r.restarts == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.restarts, 1);
  auto f = r.exited.get_future();
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(guard && guard->held());
  EXPECT_FALSE(takeGuard(name));
  tray.click(menu.quit);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
}

// The routine holds like the serving modes do until it is told to stop.
TEST(TrayThreads, StopEndsTheRoutineAndTheMenuLoopAndJoinsThem) {
  platform::HeadlessTray tray;
  Recorder r;
  std::optional<platform::SingleInstance> guard;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::atomic<bool> returned{false};
  TrayActions a = actionsFor(r, guard);
  a.runNode = [&]() -> Status {
    r.ran = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopped; });
    returned = true;
    return ok();
  };
  a.stopNode = [&] {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  };
  TrayThreads threads;
  (void)onReady(tray, guard, {}, a, threads);
  std::thread runner([&] { tray.run({}, {}); });
  EXPECT_TRUE(threads.stop(5s));
  EXPECT_TRUE(returned);
  runner.join();  // the tray was asked to quit
  EXPECT_EQ(r.exited.get_future().wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(threads.stop(0s));  // nothing left to stop
}

TEST(TrayThreads, ARoutineThatDoesNotReturnInTimeIsReportedAndWaitedForAgain) {
  platform::HeadlessTray tray;
  Recorder r;
  std::optional<platform::SingleInstance> guard;
  std::promise<void> release;
  auto released = release.get_future().share();
  TrayActions a = actionsFor(r, guard);
  a.runNode = [released]() -> Status {
    released.wait();
    return ok();
  };
  TrayThreads threads;
  (void)onReady(tray, guard, {}, a, threads);
  EXPECT_FALSE(threads.stop(20ms));
  release.set_value();
  EXPECT_TRUE(threads.stop(5s));
}

}  // namespace
}  // namespace quorvane::app
