// The registry mirror against a scripted contract: what the loader takes from both file
// forms, the start-up fetch, and the poller's windows over the contract's events.
#include <gtest/gtest.h>

#include <filesystem>

#include "chain/bytes.h"
#include "fake_chain.h"
#include "node/names/domain_registry.h"
#include "util/file.h"
#include "util/task_group.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::FakeChain;

const std::string kA = "12D3KooWAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "12D3KooWBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

fs::path freshDir(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("qv-names-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct Mirror {
  FakeChain chain;
  fs::path dir;
  std::vector<std::pair<std::string, bool>> changes;
  std::mutex changesMu;
  std::shared_ptr<DomainRegistry> reg;

  explicit Mirror(const std::string& name, std::optional<std::string> file = std::nullopt, bool bootnode = false)
      : dir(freshDir(name)) {
    if (file) {
      EXPECT_TRUE(file::write_file_atomic(dir / "domains.json", *file, 0644));
    }
    DomainRegistry::Options o;
    o.dataDir = dir.string();
    o.isBootnode = bootnode;
    o.client = chain::RpcClient::dial(chain.url()).value();
    o.contract = chain::address_from_text_lenient(testing::kRegistryAddress);
    o.syncInterval = std::chrono::hours(1);  // ticks are driven by the test
    o.onDomainChange = [this](const std::string& n, std::shared_ptr<const DomainRecord>, bool added) {
      std::lock_guard g(changesMu);
      changes.emplace_back(n, added);
    };
    reg = std::make_shared<DomainRegistry>(Context::background(), std::move(o));
  }
  std::map<std::string, std::string> owners() const {
    std::map<std::string, std::string> out;
    for (const auto& [n, r] : reg->GetAllDomains()) out[n] = r.PeerID;
    return out;
  }
  std::string fileText() const { return file::read_file(dir / "domains.json").value_or(""); }
};

TEST(Mirror, LoaderTakesBothFormsAndDropsMalformedNames) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::map<std::string, std::string> owners;
    std::uint64_t aliceTimestamp;
    bool rewritten;  // the loader saves the record form without the dropped names
  };
  const std::string flat = R"({"alice.tovr": ")" + kA + R"(", "a.b.tovr": ")" + kB +
                           R"(", "pending_0011223344556677": "hash:00"})";
  const std::string records = R"({"alice.tovr": {"Domain": "alice.tovr", "EvmAddress": "0xabc", "PeerId": ")" + kA +
                              R"(", "RegisterTimestamp": 77}, "bad": {"Domain": "bad", "PeerId": "x"}})";
  const Case cases[] = {
      {"flat", flat, {{"alice.tovr", kA}}, 0, false},
      {"records", records, {{"alice.tovr", kA}}, 77, true},
      {"null", "null", {}, 0, false},
      {"mixed", R"({"alice.tovr": ")" + kA + R"(", "bob.tovr": {"PeerId": "x"}})", {}, 0, false},
      {"garbage", "not json", {}, 0, false},
      {"missing", std::nullopt, {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror m(std::string("load-") + c.name, c.file);
    EXPECT_EQ(m.owners(), c.owners);
    if (auto r = m.reg->Peek("alice")) {
      EXPECT_EQ(r->Timestamp, c.aliceTimestamp);
    }
    if (c.rewritten) {
      for (int i = 0; i < 200 && m.fileText().find("\"bad\"") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(m.fileText().find("\"bad\""), std::string::npos) << m.fileText();
    } else if (c.file) {
      EXPECT_EQ(m.fileText(), *c.file);
    }
    EXPECT_TRUE(m.changes.empty());
  }
}

TEST(Mirror, RecordFormIsWrittenInFieldOrderAndReadBack) {
  Mirror m("roundtrip");
  m.reg->AddLocalDomain("alice", kA, "0x<&>", 5);
  m.reg->AddLocalDomain("bob.tovr", kB, "", 0);
  ASSERT_TRUE(m.reg->saveDomainsToDisk());
  const std::string text = m.fileText();
  EXPECT_NE(text.find("\"alice.tovr\": {\n    \"Domain\": \"alice.tovr\",\n    \"EvmAddress\": \"0x\\u003c\\u0026\\u003e\",\n"
                      "    \"PeerId\": \"" + kA + "\",\n    \"RegisterTimestamp\": 5\n  }"),
            std::string::npos)
      << text;
  EXPECT_EQ(fs::status(m.dir / "domains.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A zero timestamp keeps the cached one; an empty address clears the known one.
  m.reg->AddLocalDomain("alice", kA, "", 0);
  EXPECT_EQ(m.reg->Peek("alice.tovr")->Timestamp, 5u);
  EXPECT_EQ(m.reg->Peek("alice.tovr")->EVMAddress, "");
  // Malformed names never enter; a removal of an absent name calls nothing.
  m.reg->AddLocalDomain("a.b", kA, "", 0);
  m.reg->AddLocalDomain("", kA, "", 0);
  m.reg->RemoveLocalDomain("nobody");
  EXPECT_EQ(m.changes.size(), 3u);

  Mirror again("roundtrip-read", text);
  EXPECT_EQ(again.reg->Peek("alice")->Timestamp, 5u);
  EXPECT_EQ(again.reg->Peek("alice")->EVMAddress, "0x<&>");
}

TEST(Mirror, StartupFetchReplacesRecordsAndKeepsUnlistedOnes) {
  // An ordinary node with one record lacking a timestamp fetches every name.
  Mirror m("fetch", R"({"alice.tovr": ")" + kB + R"(", "gone.tovr": ")" + kB + "\"}");
  m.chain.set("alice.tovr", kA, 100);
  m.chain.set("bob.tovr", kB, 200);
  m.chain.set("x.y.tovr", kB, 300);  // fails the name rule
  m.chain.head = 42;
  ASSERT_TRUE(m.reg->Start());
  EXPECT_EQ(m.owners(), (std::map<std::string, std::string>{{"alice.tovr", kA}, {"bob.tovr", kB}, {"gone.tovr", kB}}));
  EXPECT_EQ(m.reg->Peek("bob")->Timestamp, 200u);
  EXPECT_EQ(m.reg->lastProcessedBlock(), 42u);
  EXPECT_TRUE(m.changes.empty());
  // Reconciliation (bootnodes) drops what the contract no longer lists.
  EXPECT_EQ(m.reg->ReconcileWithContract().value(), 1);
  EXPECT_FALSE(m.reg->Peek("gone"));

  // All records stamped: no contract call at start-up.
  Mirror cached("cached", R"({"alice.tovr": {"PeerId": ")" + kA + R"(", "RegisterTimestamp": 9}})");
  cached.chain.head = 7;
  ASSERT_TRUE(cached.reg->Start());
  EXPECT_EQ(cached.chain.rpc.count("eth_call"), 0u);
  EXPECT_EQ(cached.reg->lastProcessedBlock(), 7u);
}

TEST(Mirror, PollerAppliesEventsInChainOrderWithinOneRange) {
  Mirror m("events");
  m.chain.head = 10;
  m.chain.set("seed.tovr", kB, 1);
  ASSERT_TRUE(m.reg->Start());
  // Removal events are listed after registrations by the endpoint; chain order decides.
  m.chain.addEvent({11, 0, true, "alice.tovr", kA, 500});
  m.chain.addEvent({11, 1, false, "alice.tovr", "", 0});
  m.chain.addEvent({12, 0, false, "bob.tovr", "", 0});
  m.chain.addEvent({12, 1, true, "bob.tovr", kB, 600});
  m.chain.addEvent({12, 2, true, "x.y.tovr", kB, 700});
  m.chain.addEvent({12, 3, false, "never.tovr", "", 0});
  m.chain.head = 11;
  m.reg->pollOnce();  // head = L + 1: nothing yet
  EXPECT_TRUE(m.chain.ranges.empty());
  m.chain.head = 12;
  m.reg->pollOnce();
  ASSERT_EQ(m.chain.ranges.size(), 2u);
  EXPECT_EQ(m.chain.ranges[0], std::make_pair(std::uint64_t{11}, std::uint64_t{12}));
  EXPECT_FALSE(m.reg->Peek("alice"));
  ASSERT_TRUE(m.reg->Peek("bob"));
  EXPECT_EQ(m.reg->Peek("bob")->Timestamp, 600u);
  EXPECT_FALSE(m.reg->Peek("x.y"));
  EXPECT_EQ(m.reg->lastProcessedBlock(), 12u);
  std::lock_guard g(m.changesMu);
  EXPECT_EQ(m.changes, (std::vector<std::pair<std::string, bool>>{
                           {"alice.tovr", true}, {"alice.tovr", false}, {"bob.tovr", true}}));
}

TEST(Mirror, PollerCatchesUpThroughARangeLimitAndRetriesAFailedWindow) {
  Mirror m("gap");
  m.chain.head = 100;
  m.chain.set("seed.tovr", kB, 1);
  ASSERT_TRUE(m.reg->Start());
  m.chain.rangeLimit = 1000;
  m.chain.addEvent({1500, 0, true, "mid.tovr", kA, 1});
  m.chain.addEvent({2599, 0, true, "late.tovr", kB, 2});
  m.chain.head = 2600;  // a 2500-block gap
  m.chain.failLogs = 1;
  m.reg->pollOnce();  // the first window fails: nothing advances
  EXPECT_EQ(m.reg->lastProcessedBlock(), 100u);
  for (int i = 0; i < 3; ++i) m.reg->pollOnce();
  EXPECT_EQ(m.reg->lastProcessedBlock(), 2600u);
  EXPECT_TRUE(m.reg->Peek("mid"));
  EXPECT_TRUE(m.reg->Peek("late"));
  for (const auto& [from, to] : m.chain.ranges) EXPECT_LE(to - from + 1, 1000u);
  EXPECT_EQ(m.chain.ranges.front(), std::make_pair(std::uint64_t{101}, std::uint64_t{1100}));
  EXPECT_EQ(m.chain.ranges[2], std::make_pair(std::uint64_t{101}, std::uint64_t{1100}));
}

TEST(Mirror, PlaceholderIsResolvedOnlyForItsPeer) {
  Mirror m("placeholder");
  const std::string placeholder = "hash:" + chain::to_hex(chain::keccak256(kA));
  m.reg->AddLocalDomain("old", placeholder, "0x1", 9);
  m.reg->ResolvePeerMapping("other", kB);
  EXPECT_TRUE(m.reg->Peek("old"));
  m.reg->ResolvePeerMapping("alice", kA);
  EXPECT_FALSE(m.reg->Peek("old"));
  auto r = m.reg->Peek("alice.tovr");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PeerID, kA);
  EXPECT_EQ(r->Timestamp, 9u);
  EXPECT_EQ(r->EVMAddress, "0x1");
}

}  // namespace
}  // namespace quorvane::node
