// The direct-or-relay race with scripted exchanges.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/messaging/race.h"
#include "util/task_group.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

// An exchange that answers after `delay` with success or the error `error`.
Exchange scripted(std::chrono::milliseconds delay, const char* error, std::atomic<int>* calls = nullptr) {
  return [=](const Context& ctx) -> Status {
    if (calls) ++*calls;
    if (!ctx.sleep_for(delay)) return fail("context deadline exceeded");
    if (error) return fail("{}", error);
    return ok();
  };
}

class Race : public ::testing::Test {
 protected:
  TaskGroup tasks{Context::background(), TaskGroup::Options{.name = "race"}};
};

TEST_F(Race, ConnectedTriesDirectFirstAndTheRelayOnlyAfterItFailed) {
  std::atomic<int> relayCalls{0};
  EXPECT_TRUE(raceDirectAndRelay(tasks, Context::background(), true, scripted(0ms, nullptr),
                                 scripted(0ms, nullptr, &relayCalls)));
  EXPECT_EQ(relayCalls, 0);
  auto st = raceDirectAndRelay(tasks, Context::background(), true, scripted(0ms, "direct broke"),
                               scripted(0ms, "relay failed: nope", &relayCalls));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "relay failed: nope") << "the direct error is dropped";
  EXPECT_EQ(relayCalls, 1);
}

TEST_F(Race, NotConnectedRunsBothAndTakesTheFirstSuccess) {
  struct Case {
    const char* name;
    std::chrono::milliseconds directDelay, relayDelay;
    const char* directError;
    const char* relayError;
    bool success;
  };
  const std::vector<Case> cases = {
      {"relay wins", 300ms, 0ms, nullptr, nullptr, true},
      {"direct wins", 0ms, 300ms, nullptr, nullptr, true},
      {"direct fails first, relay succeeds", 0ms, 50ms, "no route", nullptr, true},
      {"relay fails first, direct succeeds", 50ms, 0ms, nullptr, "relay failed: x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto st = raceDirectAndRelay(tasks, Context::background(), false, scripted(c.directDelay, c.directError),
                                 scripted(c.relayDelay, c.relayError));
    EXPECT_EQ(st.has_value(), c.success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "the winner does not wait for the loser";
  }
}

TEST_F(Race, BothFailingNamesTheDirectErrorFirstWhicheverEndedFirst) {
  for (auto [directDelay, relayDelay] : {std::pair{0ms, 40ms}, std::pair{40ms, 0ms}}) {
    auto st = raceDirectAndRelay(tasks, Context::background(), false, scripted(directDelay, "dial failed"),
                                 scripted(relayDelay, "relay failed: failed to reach target peer"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "failed to send message: direct: dial failed, relay: relay failed: failed to reach target peer");
  }
}

TEST_F(Race, TheDirectPathRacesUnderItsOwnDeadline) {
  auto st = raceDirectAndRelay(tasks, Context::background(), false, scripted(5s, nullptr),
                               scripted(0ms, "relay failed: x"), "[DM]", 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to send message: direct: context deadline exceeded, relay: relay failed: x");
}

TEST_F(Race, AClosedTaskGroupFailsBothPaths) {
  tasks.close();
  auto st = raceDirectAndRelay(tasks, Context::background(), false, scripted(0ms, nullptr), scripted(0ms, nullptr));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to send message: direct: node is shutting down, relay: node is shutting down");
}

// Exchanges that start their work and return, as bridge requests do: the outcome comes
// from a thread of their own after `delay`, or at once, before the exchange returns,
// with `inline_`. The threads are joined when the fixture ends, since a loser may still
// run after its race has returned.
class AsyncRace : public ::testing::Test {
 protected:
  ~AsyncRace() override {
    for (auto& t : threads_) t.join();
  }
  AsyncExchange scripted(std::string name, std::chrono::milliseconds delay, const char* error,
                         bool inline_ = false) {
    return [=, this](const Context& ctx, std::function<void(Status)> done) {
      {
        std::lock_guard lock(mu_);
        started_.push_back(name);
      }
      auto finish = [=, done = std::move(done)] {
        if (!ctx.sleep_for(delay)) return done(fail("context deadline exceeded"));
        if (error) return done(fail("{}", error));
        done(ok());
      };
      if (inline_) return finish();
      std::lock_guard lock(mu_);
      threads_.emplace_back(finish);
    };
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  const RaceWording wording{"[T] fallback", "[T] Sent via", "failed to send call signal"};

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<std::string> started_;
};

TEST_F(AsyncRace, ConnectedWaitsForTheDirectPathAndTriesTheRelayOnlyAfterItFailed) {
  EXPECT_TRUE(raceDirectAndRelay(Context::background(), true, scripted("direct", 50ms, nullptr),
                                 scripted("relay", 0ms, nullptr), wording));
  EXPECT_EQ(started(), std::vector<std::string>{"direct"});
  auto st = raceDirectAndRelay(Context::background(), true, scripted("direct", 20ms, "direct broke"),
                               scripted("relay", 20ms, "call relay failed: nope"), wording);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "call relay failed: nope") << "the direct error is dropped";
  EXPECT_EQ(started(), (std::vector<std::string>{"direct", "direct", "relay"}));
}

TEST_F(AsyncRace, NotConnectedStartsBothAndTakesTheFirstSuccess) {
  // One path's script: when it answers, with which error (none: success), and whether
  // it answers before its start returns.
  struct Script {
    std::chrono::milliseconds delay;
    const char* error = nullptr;
    bool atOnce = false;
  };
  struct Case {
    const char* name;
    Script direct, relay;
    const char* want;  // "" for success
  };
  const char* noBoot = "no bootnode available for call relay";
  const std::vector<Case> cases = {
      {"relay wins", {2s}, {0ms}, ""},
      {"direct wins", {0ms}, {1s}, ""},
      {"direct fails first, relay succeeds", {0ms, "no route"}, {50ms}, ""},
      {"relay fails first, direct succeeds", {50ms}, {0ms, "call relay failed: x"}, ""},
      {"relay fails before it starts (no bootnode)", {0ms}, {0ms, noBoot, true}, ""},
      {"both fail, the relay at once", {30ms, "dial failed"}, {0ms, noBoot, true},
       "failed to send call signal: direct: dial failed, relay: no bootnode available for call relay"},
      {"both fail, the direct at once", {0ms, "no host", true}, {30ms, "call relay failed: failed to reach target peer"},
       "failed to send call signal: direct: no host, relay: call relay failed: failed to reach target peer"},
      {"the direct path under its own deadline", {5s}, {0ms, "call relay failed: x"},
       "failed to send call signal: direct: context deadline exceeded, relay: call relay failed: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = started().size();
    auto start = std::chrono::steady_clock::now();
    auto st = raceDirectAndRelay(Context::background(), false,
                                 scripted("direct", c.direct.delay, c.direct.error, c.direct.atOnce),
                                 scripted("relay", c.relay.delay, c.relay.error, c.relay.atOnce), wording, 200ms);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms) << "the winner does not wait for the loser";
    auto order = started();
    ASSERT_EQ(order.size(), before + 2);
    EXPECT_EQ(order[before], "relay") << "the relay starts first";
    EXPECT_EQ(order[before + 1], "direct");
  }
}

}  // namespace
}  // namespace quorvane::node
