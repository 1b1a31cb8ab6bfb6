#include "node/games/outbox.h"

#include <gtest/gtest.h>

namespace quorvane::node::games {
namespace {

TEST(SnapshotOutboxTest, OneDeliveryPerKeyAndTheNewestPendingWins) {
  SnapshotOutbox box;
  EXPECT_TRUE(box.put("t|a", "s1"));   // starts a delivery
  EXPECT_TRUE(box.put("t|b", "b1"));   // another peer: its own delivery
  EXPECT_EQ(box.next("t|a"), "s1");
  EXPECT_FALSE(box.put("t|a", "s2"));  // in flight: waits
  EXPECT_FALSE(box.put("t|a", "s3"));  // replaces the waiting one
  EXPECT_EQ(box.next("t|a"), "s3");
  EXPECT_EQ(box.next("t|a"), std::nullopt);  // delivery ends
  EXPECT_TRUE(box.put("t|a", "s4"));   // and the next snapshot starts a new one
  EXPECT_EQ(box.next("t|a"), "s4");
  EXPECT_EQ(box.next("t|b"), "b1");
}

}  // namespace
}  // namespace quorvane::node::games
