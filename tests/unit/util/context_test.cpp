#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace quorvane;
using namespace std::chrono_literals;

TEST(Context, DeadlineAndCancelReachChildren) {
  auto root = Context::background();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.deadline());

  auto timed = root.with_timeout(50ms);
  auto child = timed.with_timeout(10s);  // the parent's earlier deadline wins
  ASSERT_TRUE(child.deadline());
  EXPECT_LE(*child.deadline(), *timed.deadline());
  EXPECT_FALSE(child.sleep_for(5s));  // wakes at the deadline, not after 5 s
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  EXPECT_EQ(child.remaining_ms(), 0);

  // A wait handed on in whole milliseconds ends no earlier than the scope it came from.
  for (int i = 0; i < 200; ++i) {
    auto scope = root.with_timeout(std::chrono::microseconds(2500 + 37 * i));
    const auto handedOn = Context::Clock::now() + std::chrono::milliseconds(scope.remaining_ms());
    EXPECT_GE(handedOn, *scope.deadline()) << i;
  }

  auto c = root.with_cancel();
  auto grandchild = c.with_timeout(10s);
  bool fired = false;
  grandchild.on_done([&] { fired = true; });
  std::thread t([&] { c.cancel(); });
  EXPECT_FALSE(grandchild.sleep_for(10s));
  t.join();
  EXPECT_TRUE(fired);
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_FALSE(root.done());

  // A child of a cancelled scope is born cancelled.
  EXPECT_TRUE(c.with_timeout(1s).done());
  EXPECT_TRUE(root.sleep_for(1ms));
}
