// The direct-or-relay race with scripted exchanges.

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace quorvane::node
