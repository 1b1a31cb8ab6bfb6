// The client's choice of bootnode on scripted replies: retries on busy or wrong
// bootnodes, the one failover of a write, and the ring walk of a read.
#include <gtest/gtest.h>

#include <deque>

#include "node/names/domain_client.h"

namespace quorvane::node {
namespace {

struct Script {
  std::map<std::string, std::deque<std::string>> replies;  // "" = success
  std::vector<std::string> sent;
  int waits = 0;

  DomainExchange exchange() {
    return [this](const std::string& b) -> Result<DomainReply> {
      sent.push_back(b);
      auto& q = replies[b];
      std::string r = q.empty() ? "failed to open stream: no script" : q.front();
      if (q.size() > 1) q.pop_front();
      if (r.empty()) return DomainReply{std::nullopt, b};
      return fail("{}", r);
    };
  }
  DomainWait wait() {
    return [this](const Context&, std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(5000));
      ++waits;
      return true;
    };
  }
};

DomainRing ring(std::vector<std::string> ids) {
  DomainRing r;
  r.first = ids.at(0);
  r.size = static_cast<int>(ids.size());
  r.next = [ids](const std::string& cur) -> std::string {
    if (ids.size() < 2) return {};
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i] == cur) return ids[(i + 1) % ids.size()];
    return ids[0];
  };
  return r;
}

TEST(DomainClient, WriteDecisions) {
  const std::string busy = "domain alice.tovr registration already in progress on this bootnode";
  const std::string wrong = "wrong bootnode: domain alice is assigned to 12D3KooWAAAAAAAA";
  struct Case {
    const char* name;
    std::vector<std::string> ring;
    std::map<std::string, std::deque<std::string>> replies;
    std::vector<std::string> sent;
    int waits;
    std::string error;  // empty: success
  };
  std::vector<std::string> busy21(21, "D1");
  const Case cases[] = {
      {"busy every time", {"D1", "D2"}, {{"D1", {busy}}}, busy21, 20, "bootnode busy after 20 retries: " + busy},
      {"busy then done", {"D1", "D2"}, {{"D1", {busy, wrong, ""}}}, {"D1", "D1", "D1"}, 2, ""},
      {"open failure fails over once", {"D1", "D2"},
       {{"D1", {"failed to open stream: connection refused"}}, {"D2", {wrong}}}, {"D1", "D2"}, 0, wrong},
      {"failover succeeds", {"D1", "D2"}, {{"D1", {"failed to open stream: x"}}, {"D2", {""}}}, {"D1", "D2"}, 0, ""},
      {"lone bootnode has no failover", {"D1"}, {{"D1", {"failed to open stream: x"}}}, {"D1"}, 0,
       "failed to open stream: x"},
      {"other refusal at once", {"D1", "D2"}, {{"D1", {"blockchain registration failed: transaction reverted"}}},
       {"D1"}, 0, "blockchain registration failed: transaction reverted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.replies = c.replies;
    auto r = runDomainRequest(Context::background(), "register", "alice", ring(c.ring), s.exchange(), s.wait());
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.waits, c.waits);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DomainClient, ReadsWalkTheRingOnce) {
  Script s;
  s.replies = {{"D2", {"domain not found: x.tovr"}}, {"D3", {"domain not found: x.tovr"}},
               {"D1", {"domain not found: x.tovr"}}};
  auto r = runDomainRequest(Context::background(), "resolve", "x", ring({"D2", "D3", "D1"}), s.exchange(), s.wait());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "all bootnodes failed, last error: domain not found: x.tovr");
  EXPECT_EQ(s.sent, (std::vector<std::string>{"D2", "D3", "D1"}));
  EXPECT_EQ(s.waits, 0);

  Script ok;
  ok.replies = {{"D1", {"failed to open stream: gone"}}, {"D2", {""}}};
  auto found = runDomainRequest(Context::background(), "list", "", ring({"D1", "D2"}), ok.exchange(), ok.wait());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->PeerID, "D2");
}

TEST(DomainClient, AnEndedContextStopsTheWaits) {
  Script s;
  s.replies = {{"D1", {"domain a.tovr operation already in progress on this bootnode"}}};
  auto ctx = Context::background().with_cancel();
  ctx.cancel();
  auto r = runDomainRequest(ctx, "delete", "a", ring({"D1"}), s.exchange(),
                            [](const Context& c, std::chrono::milliseconds d) { return c.sleep_for(d); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(s.sent.size(), 1u);
}

}  // namespace
}  // namespace quorvane::node
