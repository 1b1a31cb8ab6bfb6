// How long a waiter spins for an exchange: learned from recent exchanges, capped, and
// falling back to the base spin for peers whose replies take longer than the cap.
#include <gtest/gtest.h>

#include "p2p/completion.h"

namespace quorvane::p2p::bridge {
namespace {

using namespace std::chrono_literals;
using us = std::chrono::microseconds;

constexpr auto kBase = 20us;  // Completion's default base spin

us budgetAfter(std::initializer_list<us> samples, us cap = 500us) {
  SpinPolicy p(cap);
  for (auto s : samples) p.record(s);
  return std::chrono::duration_cast<us>(p.budget());
}

TEST(SpinPolicy, SpinsALittlePastTheUsualTimeUpToTheCap) {
  struct Case {
    const char* name;
    std::initializer_list<us> samples;
    us want;
  } cases[] = {
      {"nothing measured yet", {}, kBase},
      {"fast exchanges", {100us, 100us, 100us}, 150us},
      {"never below the base", {4us, 4us}, kBase},
      {"usual time near the cap", {450us, 450us}, 500us},
      {"replies slower than the cap", {2ms, 2ms, 2ms}, kBase},
  };
  for (const auto& c : cases) EXPECT_EQ(budgetAfter(c.samples), c.want) << c.name;
}

TEST(SpinPolicy, OneStallDoesNotStopTheSpinningAndAFastPeerBringsItBack) {
  SpinPolicy p(500us);
  for (int i = 0; i < 8; ++i) p.record(200us);
  p.record(30ms);  // counted as twice the cap
  EXPECT_GT(p.budget(), std::chrono::nanoseconds(kBase)) << "one stall stopped the spinning";

  for (int i = 0; i < 20; ++i) p.record(5ms);  // the peer became distant
  EXPECT_EQ(p.budget(), std::chrono::nanoseconds(kBase));
  int fast = 0;
  while (p.budget() == std::chrono::nanoseconds(kBase) && fast < 50) {
    p.record(200us);
    ++fast;
  }
  EXPECT_LT(fast, 20) << "the spin did not come back once replies were fast again";
}

}  // namespace
}  // namespace quorvane::p2p::bridge
