#include "node/base/bootnode_activity.h"

#include <algorithm>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/base/bootnode_pool.h"
#include "test_servers.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

// Tables on a hand-moved clock whose delayed clears run only when the test says so.
struct FakeTables {
  std::chrono::steady_clock::time_point steadyNow{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wallNow{std::chrono::seconds(1'700'000'000)};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  ActivityTables tables{ActivityTables::Clock{[this] { return steadyNow; }, [this] { return wallNow; }},
                        [this](std::chrono::milliseconds d, std::function<void()> fn) {
                          scheduled.emplace_back(d, std::move(fn));
                        }};
  void advance(std::chrono::seconds d) {
    steadyNow += d;
    wallNow += d;
  }
  void runScheduled() {
    auto tasks = std::move(scheduled);
    scheduled.clear();
    for (auto& [delay, fn] : tasks) fn();
  }
};

const std::string kBoot = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

TEST(BootnodeActivity, FormatElapsed) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0s"},       {1s, "1s"},         {1499ms, "1s"},       {1500ms, "2s"},
      {59s, "59s"},     {60s, "1m0s"},      {65s, "1m5s"},        {180s, "3m0s"},
      {181s, "3m1s"},   {3600s, "1h0m0s"},  {3725s, "1h2m5s"},    {59999ms, "1m0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(formatElapsed(d), text) << d.count();
}

TEST(BootnodeActivity, GuardRefusesUntilFinishedOrStale) {
  FakeTables f;
  auto& t = f.tables;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(t.TryStartDomainRegistration("alice.tovr"));
  f.advance(1s);
  EXPECT_FALSE(t.TryStartDomainRegistration("alice.tovr"));  // a deletion of the same name too
  EXPECT_TRUE(t.TryStartDomainRegistration("bob.tovr"));      // another name runs beside it
  EXPECT_TRUE(t.TryStartDomainRegistration("Alice.tovr"));    // the key is the exact text
  f.advance(178s);                                             // 179 s
  EXPECT_FALSE(t.TryStartDomainRegistration("alice.tovr"));
  f.advance(2s);                                               // 181 s: stale, replaced
  EXPECT_TRUE(t.TryStartDomainRegistration("alice.tovr"));
  EXPECT_FALSE(t.TryStartDomainRegistration("alice.tovr"));  // the new claim holds
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Domain alice.tovr registration already in progress (started 1s ago)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Domain alice.tovr registration already in progress (started 2m59s ago)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Domain alice.tovr registration was stale (started 3m1s ago), allowing retry\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Domain alice.tovr registration already in progress (started 0s ago)\n"));

  // Finishing releases the claim; finishing a name never claimed is harmless.
  t.FinishDomainRegistration("alice.tovr");
  t.FinishDomainRegistration("never.tovr");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(t.TryStartDomainRegistration("alice.tovr"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(BootnodeActivity, ExactlyStaleAgeCountsAsStale) {
  FakeTables f;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(f.tables.TryStartDomainRegistration("x.tovr"));
  f.advance(180s);
  EXPECT_TRUE(f.tables.TryStartDomainRegistration("x.tovr"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[BOOTNODE POOL] Domain x.tovr registration was stale (started 3m0s ago), allowing retry\n");
}

TEST(BootnodeActivity, RecordsReplaceAndClearLate) {
  FakeTables f;
  auto& t = f.tables;
  EXPECT_FALSE(t.GetBootnodeActivity(kBoot));

  ::testing::internal::CaptureStdout();
  t.SetBootnodeActivity(kBoot, "register", "alice.tovr");
  auto first = t.GetBootnodeActivity(kBoot);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Action, "register");
  EXPECT_EQ(first->Target, "alice.tovr");
  EXPECT_EQ(first->StartedAt, f.wallNow);

  // One record per bootnode: the second operation replaces the first.
  f.advance(3s);
  t.SetBootnodeActivity(kBoot, "ban", "12D3KooWTarget");
  EXPECT_EQ(t.GetBootnodeActivity(kBoot)->Action, "ban");
  EXPECT_EQ(t.GetBootnodeActivity(kBoot)->StartedAt, f.wallNow);

  // The clear returns at once and acts 2 s later; meanwhile the bootnode stays busy.
  t.ClearBootnodeActivity(kBoot);
  ASSERT_EQ(f.scheduled.size(), 1u);
  EXPECT_EQ(f.scheduled[0].first, 2000ms);
  EXPECT_TRUE(t.GetBootnodeActivity(kBoot));

  // An operation that starts before the delayed clear runs is cleared early by it.
  t.SetBootnodeActivity(kBoot, "delete", "bob.tovr");
  f.runScheduled();
  EXPECT_FALSE(t.GetBootnodeActivity(kBoot));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[BOOTNODE ACTIVITY] 12D3KooWBtg3aaRM: register alice.tovr\n"
            "[BOOTNODE ACTIVITY] 12D3KooWBtg3aaRM: ban 12D3KooWTarget\n"
            "[BOOTNODE ACTIVITY] 12D3KooWBtg3aaRM: delete bob.tovr\n"
            "[BOOTNODE ACTIVITY] 12D3KooWBtg3aaRM: cleared\n");
}

// The free functions act on the process's tables, which the pool's default busy check
// reads: a bootnode busy there is skipped until 2 s after its clear.
TEST(BootnodeActivity, ProcessTablesAndThePoolsDefaultBusyCheck) {
  const auto ids = testing::sortedPeerIds(3);
  SystemSettings s;
  s.discoveryDomain = "boot.test";
  BootnodePool::Options o;
  o.dnsLookup = [&](const std::string&) -> Result<std::vector<std::string>> {
    std::vector<std::string> recs;
    for (const auto& id : ids) recs.push_back("dnsaddr=/p2p/" + id.str() + "/d");
    return recs;
  };
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(s, o);
  const std::string busy = ids[2].str();
  EXPECT_EQ(pool->GetAvailableBootnodeForDomain("alice.tovr"), ids[2]);  // slot 2
  SetBootnodeActivity(busy, "register", "alice.tovr");
  EXPECT_EQ(pool->GetAvailableBootnodeForDomain("alice.tovr"), ids[0]);

  const auto start = std::chrono::steady_clock::now();
  ClearBootnodeActivity(busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // returns at once
  EXPECT_TRUE(GetBootnodeActivity(busy));
  EXPECT_EQ(pool->GetAvailableBootnodeForDomain("alice.tovr"), ids[0]);
  while (GetBootnodeActivity(busy) && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_FALSE(GetBootnodeActivity(busy));
  EXPECT_EQ(pool->GetAvailableBootnodeForDomain("alice.tovr"), ids[2]);
  std::this_thread::sleep_for(50ms);  // let the clear task print its line
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::HasSubstr("[BOOTNODE ACTIVITY] " + busy.substr(0, 16) + ": cleared\n"));

  EXPECT_TRUE(TryStartDomainRegistration("process.tovr"));
  EXPECT_FALSE(TryStartDomainRegistration("process.tovr"));
  FinishDomainRegistration("process.tovr");
  EXPECT_TRUE(TryStartDomainRegistration("process.tovr"));
  FinishDomainRegistration("process.tovr");
}

}  // namespace
}  // namespace quorvane::node
