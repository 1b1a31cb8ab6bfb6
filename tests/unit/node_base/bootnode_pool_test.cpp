#include "node/base/bootnode_pool.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_servers.h"

namespace quorvane::node {
namespace {

using p2p::PeerId;

using testing::peerIdOfSeed;
std::vector<PeerId> sortedIDs(int n) { return testing::sortedPeerIds(n); }

std::string record(const PeerId& id, std::string_view caps = "") {
  return "dnsaddr=/ip4/127.0.0.1/tcp/54545/p2p/" + id.str() + std::string(caps);
}

struct Fixture {
  std::vector<std::string> records;
  std::set<std::string> busy;
  int dnsCalls = 0;
  int dohCalls = 0;
  std::shared_ptr<BootnodePool> pool;

  explicit Fixture(std::vector<std::string> recs) : records(std::move(recs)) {
    SystemSettings s;
    s.discoveryDomain = "boot.test";
    BootnodePool::Options o;
    o.dnsLookup = [this](const std::string& name) -> Result<std::vector<std::string>> {
      ++dnsCalls;
      EXPECT_EQ(name, "_dnsaddr.boot.test");
      return records;
    };
    o.dohLookup = [this](const std::string&) -> Result<std::vector<std::string>> {
      ++dohCalls;
      return fail("all DOH providers failed for _dnsaddr.boot.test");
    };
    o.isBusy = [this](const std::string& id) { return busy.contains(id); };
    pool = NewBootnodePool(s, std::move(o));
  }
};

TEST(BootnodeTXTRecord, ParsesShapesAndCapabilities) {
  const auto ids = sortedIDs(1);
  const std::string id = ids[0].str();
  struct Case {
    std::string text;
    bool member;
    bool d, m;
    bool decodeError;
  };
  const Case cases[] = {
      {"dnsaddr=/ip4/10.1.2.3/tcp/54545/p2p/" + id + "/m/d", true, true, true, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/54545/p2p/" + id, true, false, false, false},
      {"dnsaddr=/p2p/" + id, true, false, false, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/" + id + "/d/x//d/m/m", true, true, true, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/" + id + "/d ", true, false, false, false},  // "d " is not "d"
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/" + ids[0].to_cid() + "/m", true, false, true, false},
      {"/ip4/10.1.2.3/tcp/1/p2p/" + id, false, false, false, false},
      {"dnsaddr /ip4/10.1.2.3/tcp/1/p2p/" + id, false, false, false, false},
      {"DNSADDR=/ip4/10.1.2.3/tcp/1/p2p/" + id, false, false, false, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1", false, false, false, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/", false, false, false, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/" + id + "/p2p-circuit/p2p/" + id, false, false, false, false},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p/12D3KooWnotbase58!!/d", false, false, false, true},
      {"dnsaddr=/ip4/10.1.2.3/tcp/1/p2p//d", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseBootnodeTXTRecord(c.text);
    EXPECT_EQ(r.record.has_value(), c.member);
    EXPECT_EQ(r.peerIDError.has_value(), c.decodeError);
    if (r.record) {
      EXPECT_EQ(r.record->peerID, ids[0]);
      EXPECT_EQ(r.record->peerID.str(), id);
      EXPECT_EQ(r.record->domainCapable, c.d);
      EXPECT_EQ(r.record->managePeersCapable, c.m);
      EXPECT_EQ(r.record->address, c.text.substr(8));
    }
  }
}

TEST(BootnodeTXTRecord, StripCapabilitySuffixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc/d/m", "/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc"},
      {"/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc/m", "/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc"},
      {"/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc", "/ip4/1.2.3.4/tcp/54545/p2p/12D3KooWabc"},
      {"/ip4/1.2.3.4/tcp/54545", "/ip4/1.2.3.4/tcp/54545"},
      {"/p2p/R/p2p-circuit/p2p/X", "/p2p/R"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(StripCapabilitySuffixes(in), out) << in;
}

TEST(BootnodePool, FNV1aVectors) {
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
}

TEST(BootnodePool, RefreshBuildsSortedListsWithCapabilities) {
  const auto ids = sortedIDs(4);
  ::testing::internal::CaptureStdout();
  // Given out of order, with one duplicate and some malformed records.
  Fixture f({record(ids[3], "/d"), record(ids[1], "/m/d"), "garbage", record(ids[0]),
             "dnsaddr=/ip4/1.2.3.4/tcp/1/p2p/notAPeer0", record(ids[2], "/m"), record(ids[1], "/d")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.pool->GetAllBootnodes(), (std::vector<PeerId>{ids[0], ids[1], ids[1], ids[2], ids[3]}));
  EXPECT_EQ(f.pool->Size(), 5);
  EXPECT_EQ(f.pool->DomainCapableSize(), 3);
  EXPECT_EQ(f.pool->ManagePeersCapableSize(), 2);
  EXPECT_EQ(f.dohCalls, 0);
  EXPECT_THAT(out, ::testing::HasSubstr("[BOOTNODE POOL] Discovered bootnode " + ids[1].short_id() +
                                        " (domain=true, manage=true)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[BOOTNODE POOL] Discovered bootnode " + ids[0].short_id() +
                                        " (domain=false, manage=false)\n"));
  EXPECT_THAT(out, ::testing::HasSubstr("[BOOTNODE POOL] Failed to decode peer ID notAPeer0: "));
  EXPECT_THAT(out, ::testing::HasSubstr("[BOOTNODE POOL] Total: 5, Domain-capable: 3, ManagePeers-capable: 2\n"));

  // Domain-capable in order: ids[1], ids[1], ids[3]; the successor walks the copies.
  EXPECT_EQ(f.pool->GetNextDomainCapableBootnode(ids[1]), ids[1]);
  EXPECT_EQ(f.pool->GetNextDomainCapableBootnode(ids[3]), ids[1]);
  EXPECT_TRUE(f.pool->Contains(ids[2]));
  EXPECT_TRUE(f.pool->IsBootnode(ids[0]));
  EXPECT_FALSE(f.pool->Contains(peerIdOfSeed(99)));
  EXPECT_FALSE(f.pool->Contains(PeerId()));
}

TEST(BootnodePool, DNSFailuresAndTheFallback) {
  const auto ids = sortedIDs(2);
  // An empty answer: DoH is still asked; it fails too, so the initial refresh is logged.
  ::testing::internal::CaptureStdout();
  Fixture f({});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.dnsCalls, 1);
  EXPECT_EQ(f.dohCalls, 1);
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Standard DNS failed (<nil>), trying DNS-over-HTTPS fallback...\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(
                       "[BOOTNODE POOL] Initial refresh failed: DNS lookup failed for _dnsaddr.boot.test (both "
                       "standard and DOH): all DOH providers failed for _dnsaddr.boot.test\n"));
  EXPECT_EQ(f.pool->Size(), 0);

  // Good records, then a failing refresh keeps them; records that are all malformed
  // empty the pool and still count as success.
  f.records = {record(ids[0], "/d"), record(ids[1], "/m")};
  ASSERT_TRUE(f.pool->Refresh());
  f.records = {};
  auto failed = f.pool->Refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "DNS lookup failed for _dnsaddr.boot.test (both standard and DOH): all DOH providers failed for "
            "_dnsaddr.boot.test");
  EXPECT_EQ(f.pool->Size(), 2);
  EXPECT_EQ(f.pool->DomainCapableSize(), 1);
  f.records = {"junk", "dnsaddr=nothing"};
  EXPECT_TRUE(f.pool->Refresh());
  EXPECT_EQ(f.pool->Size(), 0);
  EXPECT_EQ(f.pool->DomainCapableSize(), 0);
}

TEST(BootnodePool, StandardDNSErrorIsPrintedAndDoHAnswerUsed) {
  const auto ids = sortedIDs(1);
  SystemSettings s;
  s.discoveryDomain = "boot.test";
  BootnodePool::Options o;
  o.dnsLookup = [](const std::string&) -> Result<std::vector<std::string>> {
    return fail("lookup _dnsaddr.boot.test: Domain name not found");
  };
  o.dohLookup = [&](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{record(ids[0], "/d/m")};
  };
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(s, o);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::HasSubstr("[BOOTNODE POOL] Standard DNS failed (lookup _dnsaddr.boot.test: Domain "
                                        "name not found), trying DNS-over-HTTPS fallback...\n"));
  EXPECT_EQ(pool->GetAllBootnodes(), std::vector<PeerId>{ids[0]});
  EXPECT_EQ(pool->ManagePeersCapableSize(), 1);
}

TEST(BootnodePool, NoDiscoveryDomainLooksNothingUp) {
  int calls = 0;
  BootnodePool::Options o;
  o.dnsLookup = o.dohLookup = [&](const std::string&) -> Result<std::vector<std::string>> {
    ++calls;
    return std::vector<std::string>{};
  };
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(SystemSettings{}, o);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(pool->Size(), 0);
  EXPECT_EQ(out, "[BOOTNODE POOL] Initial refresh failed: bootnode discovery domain is not set\n");
  // With default lookups too: nothing is contacted, the answer is immediate.
  ::testing::internal::CaptureStdout();
  auto defaults = NewBootnodePool(SystemSettings{});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(defaults->Size(), 0);
}

// Three domain-capable bootnodes d0 < d1 < d2 (also members, with a fourth member).
TEST(BootnodePool, HashSlotsAndSuccessors) {
  const auto ids = sortedIDs(4);
  ::testing::internal::CaptureStdout();
  Fixture f({record(ids[0], "/d"), record(ids[1], "/d"), record(ids[2], "/d"), record(ids[3])});
  ::testing::internal::GetCapturedStdout();
  auto& p = *f.pool;

  // FNV-1a: "" 0x811c9dc5, "a" 0xe40c292c, "alice.tovr" 0x71b46186, "bob" 0x86c6a0d4,
  // "table-7" 0x2b70f6d3; slots are these modulo 3 (domain-capable) and 4 (members).
  const struct {
    const char* key;
    int domainSlot;
    int memberSlot;
  } slots[] = {{"", 1, 1}, {"a", 1, 0}, {"alice.tovr", 2, 2}, {"bob", 2, 0}, {"table-7", 0, 3}};
  for (const auto& c : slots) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(p.GetAssignedBootnode(c.key), ids[c.domainSlot]);
    EXPECT_EQ(p.GetAvailableBootnodeForDomain(c.key), ids[c.domainSlot]);  // nobody busy
    EXPECT_EQ(p.GetAssignedBootnodeForGame(c.key), ids[c.memberSlot]);
    EXPECT_EQ(p.GetAssignedBootnodeForPeer(c.key), ids[c.memberSlot]);
  }

  const PeerId stranger = peerIdOfSeed(99);
  ASSERT_FALSE(p.Contains(stranger));
  const struct {
    PeerId current;
    PeerId domainNext;
    PeerId memberNext;
  } next[] = {
      {ids[0], ids[1], ids[1]},
      {ids[2], ids[0], ids[3]},      // last domain-capable wraps to the first
      {ids[3], ids[0], ids[0]},      // not domain-capable: the first; last member wraps
      {stranger, ids[0], ids[0]},    // unknown: the first
      {PeerId(), ids[0], ids[0]},    // none: the first
  };
  for (const auto& c : next) {
    SCOPED_TRACE(c.current.str());
    EXPECT_EQ(p.GetNextDomainCapableBootnode(c.current), c.domainNext);
    EXPECT_EQ(p.GetNextBootnodeForGame("any", c.current), c.memberNext);
    EXPECT_EQ(p.GetNextBootnode(c.current), c.memberNext);
  }
}

TEST(BootnodePool, EmptyAndSingleEntryListsGiveNone) {
  const auto ids = sortedIDs(1);
  ::testing::internal::CaptureStdout();
  Fixture one({record(ids[0], "/d")});
  Fixture none({"junk"});
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(one.pool->GetNextDomainCapableBootnode(ids[0]).empty());
  EXPECT_TRUE(one.pool->GetNextBootnode(ids[0]).empty());
  EXPECT_TRUE(one.pool->GetAvailableBootnodeForAdmin().empty());
  EXPECT_EQ(one.pool->GetAssignedBootnode("x"), ids[0]);
  auto& p = *none.pool;
  EXPECT_TRUE(p.GetAssignedBootnode("").empty());
  EXPECT_TRUE(p.GetAvailableBootnodeForDomain("a.tovr").empty());
  EXPECT_TRUE(p.GetAvailableBootnodeForAdmin("k").empty());
  EXPECT_TRUE(p.GetAssignedBootnodeForGame("t").empty());
  EXPECT_TRUE(p.GetAssignedBootnodeForPeer("t").empty());
  EXPECT_TRUE(p.GetNextBootnodeForGame("t", ids[0]).empty());
  EXPECT_TRUE(p.GetAllBootnodes().empty());
  EXPECT_FALSE(p.Contains(ids[0]));
  EXPECT_FALSE(p.Contains(PeerId()));
}

TEST(BootnodePool, IdleFirstSkipsBusyBootnodes) {
  const auto ids = sortedIDs(3);
  ::testing::internal::CaptureStdout();
  Fixture f({record(ids[0], "/d"), record(ids[1], "/d"), record(ids[2], "/d")});
  ::testing::internal::GetCapturedStdout();
  // "alice.tovr" hashes to slot 2.
  const struct {
    std::set<int> busy;
    int expected;
  } cases[] = {
      {{}, 2}, {{2}, 0}, {{2, 0}, 1}, {{0, 1}, 2}, {{0, 1, 2}, 2},
  };
  for (const auto& c : cases) {
    f.busy.clear();
    for (int i : c.busy) f.busy.insert(ids[i].str());
    EXPECT_EQ(f.pool->GetAvailableBootnodeForDomain("alice.tovr"), ids[c.expected]) << c.expected;
    EXPECT_EQ(f.pool->GetAssignedBootnode("alice.tovr"), ids[2]);  // the plain slot ignores activity
  }
}

TEST(BootnodePool, AdminRoundRobin) {
  const auto ids = sortedIDs(3);
  ::testing::internal::CaptureStdout();
  Fixture f({record(ids[2], "/m"), record(ids[0], "/m"), record(ids[1], "/m/d")});
  ::testing::internal::GetCapturedStdout();
  auto& p = *f.pool;
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin("ignored"), ids[0]);
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[1]);
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[2]);
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[0]);  // counter 3 -> slot 0

  // Busy entries are skipped from the round-robin start; all busy gives the start.
  f.busy = {ids[1].str()};
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[2]);  // counter 4 -> slot 1 busy -> 2
  f.busy = {ids[0].str(), ids[1].str(), ids[2].str()};
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[2]);  // counter 5 -> slot 2
  f.busy.clear();

  // A refresh keeps the counter (now 6); with two entries the next pick is 6 mod 2 = 0,
  // then 1.
  f.records = {record(ids[0], "/m"), record(ids[2], "/m")};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(p.Refresh());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[0]);
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[2]);

  // An empty list does not advance the counter (now 8): after refilling with three
  // entries, 8 mod 3 = 2.
  f.records = {record(ids[0])};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(p.Refresh());
  EXPECT_TRUE(p.GetAvailableBootnodeForAdmin().empty());
  EXPECT_TRUE(p.GetAvailableBootnodeForAdmin().empty());
  f.records = {record(ids[0], "/m"), record(ids[1], "/m"), record(ids[2], "/m")};
  ASSERT_TRUE(p.Refresh());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.GetAvailableBootnodeForAdmin(), ids[2]);
}

}  // namespace
}  // namespace quorvane::node
