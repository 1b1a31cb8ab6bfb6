// Bootnode state gossip on the receiving side: who is heard, what replaces and what
// merges, and the stores the apply operations write.
#include <gtest/gtest.h>

#include "node/bootnet/wire.h"
#include "test_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

struct StateFixture {
  std::shared_ptr<Node> n = makeNode("state-recv");
  std::shared_ptr<Node> boot = makeNode("state-boot", true);
  std::shared_ptr<Node> stranger = makeNode("state-stranger");

  StateFixture() {
    trustBootnode(*n, *boot);
    serve(n, proto::kRoomGossip, &Node::handleRoomGossip);
    serve(n, proto::kPageVisibility, &Node::handlePageVisibilityGossip);
    serve(n, proto::kSubAdmins, &Node::handleSubAdminGossip);
    serve(n, proto::kBootnodeAliases, &Node::handleBootnodeAliasGossip);
    connectNodes(*boot, *n);
    connectNodes(*stranger, *n);
  }
  ~StateFixture() {
    retire(n);
    retire(boot);
    retire(stranger);
  }
  std::string file(const char* name) { return readText(std::filesystem::path(n->dataDir) / name); }
  std::string files() { return file("page_visibility.json") + "|" + file("sub_admins.json") + "|" + file("bootnode_aliases.json"); }
};

TEST(StateGossip, RoomsReplaceTheCache) {
  StateFixture f;
  sendRaw(*f.boot, *f.n, proto::kRoomGossip, R"({"rooms":{"lobby":3,"empty":0}})" "\n");
  {
    std::shared_lock lock(f.n->availableRoomsMu);
    EXPECT_EQ(f.n->availableRooms, (std::unordered_map<std::string, int>{{"lobby", 3}, {"empty", 0}}));
  }
  ::testing::internal::CaptureStdout();
  sendRaw(*f.boot, *f.n, proto::kRoomGossip, R"({"rooms":{"dev":1}})" "\n");
  sendRaw(*f.boot, *f.n, proto::kRoomGossip, R"({"rooms":{"dev":"many"}})" "\n");
  sendRaw(*f.stranger, *f.n, proto::kRoomGossip, R"({"rooms":{"fake":9}})" "\n");
  auto out = ::testing::internal::GetCapturedStdout();
  std::shared_lock lock(f.n->availableRoomsMu);
  EXPECT_EQ(f.n->availableRooms, (std::unordered_map<std::string, int>{{"dev", 1}}));
  EXPECT_NE(out.find("[ROOM GOSSIP] Received 1 available rooms from bootnode " + f.boot->PeerID().substr(0, 16) + "..."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[ROOM GOSSIP] Cached 1 available rooms"), std::string::npos) << out;
  EXPECT_NE(out.find("[ROOM GOSSIP] Failed to decode: "), std::string::npos) << out;
  EXPECT_NE(out.find("[ROOM GOSSIP] REJECTED - sender " + f.stranger->PeerID().substr(0, 16) + "... is not a bootnode"),
            std::string::npos)
      << out;
}

TEST(StateGossip, PagesMergeSubAdminsAndAliasesReplace) {
  StateFixture f;
  sendRaw(*f.boot, *f.n, proto::kPageVisibility, R"({"pages":{"wallet":true,"games":true}})" "\n");
  sendRaw(*f.boot, *f.n, proto::kPageVisibility, R"({"pages":{"games":false,"lan":true}})" "\n");
  EXPECT_EQ(f.n->GetPageVisibility(),
            (std::unordered_map<std::string, bool>{{"wallet", true}, {"games", false}, {"lan", true}}));
  EXPECT_EQ(f.file("page_visibility.json"), R"({"games":false,"lan":true,"wallet":true})");

  sendRaw(*f.boot, *f.n, proto::kSubAdmins, R"({"sub_admins":["B","A"]})" "\n");
  EXPECT_EQ(f.file("sub_admins.json"), R"(["A","B"])");
  sendRaw(*f.boot, *f.n, proto::kSubAdmins, R"({"sub_admins":["C"]})" "\n");
  EXPECT_EQ(f.n->GetSubAdmins(), std::vector<std::string>{"C"});

  sendRaw(*f.boot, *f.n, proto::kBootnodeAliases, R"({"aliases":{"P1":"north","P2":"south"}})" "\n");
  sendRaw(*f.boot, *f.n, proto::kBootnodeAliases, R"({"aliases":{"P2":"east"}})" "\n");
  EXPECT_EQ(f.n->GetBootnodeAliases(), (std::unordered_map<std::string, std::string>{{"P2", "east"}}));
  EXPECT_EQ(f.file("bootnode_aliases.json"), R"({"P2":"east"})");

  // Empty and absent values: pages merge nothing, the two sets become empty; files are rewritten.
  sendRaw(*f.boot, *f.n, proto::kPageVisibility, R"({"pages":null})" "\n");
  sendRaw(*f.boot, *f.n, proto::kSubAdmins, R"({"sub_admins":[]})" "\n");
  sendRaw(*f.boot, *f.n, proto::kBootnodeAliases, R"({})" "\n");
  EXPECT_EQ(f.n->GetPageVisibility().size(), 3u);
  EXPECT_TRUE(f.n->GetSubAdmins().empty());
  EXPECT_TRUE(f.n->GetBootnodeAliases().empty());
  EXPECT_EQ(f.file("sub_admins.json"), "[]");
  EXPECT_EQ(f.file("bootnode_aliases.json"), "{}");
}

TEST(StateGossip, StrangersAndMalformedMessagesChangeNothing) {
  StateFixture f;
  sendRaw(*f.boot, *f.n, proto::kPageVisibility, R"({"pages":{"wallet":true}})" "\n");
  sendRaw(*f.boot, *f.n, proto::kSubAdmins, R"({"sub_admins":["A"]})" "\n");
  sendRaw(*f.boot, *f.n, proto::kBootnodeAliases, R"({"aliases":{"P1":"north"}})" "\n");
  const auto before = f.files();

  struct Push {
    Node* from;
    const char* protocol;
    std::string payload;
  };
  const std::vector<Push> pushes = {
      {f.stranger.get(), proto::kPageVisibility, R"({"pages":{"wallet":false}})" "\n"},
      {f.stranger.get(), proto::kSubAdmins, R"({"sub_admins":["EVIL"]})" "\n"},
      {f.stranger.get(), proto::kBootnodeAliases, R"({"aliases":{}})" "\n"},
      {f.boot.get(), proto::kPageVisibility, R"({"pages":{"wallet":"no"}})" "\n"},
      {f.boot.get(), proto::kSubAdmins, R"({"sub_admins":"EVIL"})" "\n"},
      {f.boot.get(), proto::kSubAdmins, "{\"sub_admins\":[\"EV"},
      {f.boot.get(), proto::kBootnodeAliases, R"({"aliases":{"P1":7}})" "\n"},
      {f.boot.get(), proto::kBootnodeAliases, "not json\n"},
  };
  for (const auto& p : pushes) sendRaw(*p.from, *f.n, p.protocol, p.payload);
  EXPECT_EQ(f.files(), before);
  EXPECT_EQ(f.n->GetSubAdmins(), std::vector<std::string>{"A"});
}

TEST(StateGossip, AnEndlessStreamIsCutOff) {
  StateFixture f;
  auto ctx = Context::background().with_timeout(10s);
  auto s = f.boot->host->new_stream(ctx, f.n->host->id(), {proto::kSubAdmins});
  ASSERT_TRUE(s);
  // A value that never ends: the receiver gives up at its 1 MiB cap and closes, long
  // before its 30 s read deadline; the writer is left with its own deadline.
  std::thread writer([&] {
    (void)s->write(ctx, std::string_view("{\"sub_admins\":[\""));
    const std::string chunk(64 * 1024, 'A');
    for (int i = 0; i < 24; ++i) {
      if (!s->write(Context::background().with_timeout(2s), chunk)) break;
    }
  });
  std::array<std::uint8_t, 16> buf{};
  auto got = s->read(Context::background().with_timeout(8s), buf);
  EXPECT_TRUE(!got || *got == 0) << "the receiver answered or kept the stream open";
  writer.join();
  EXPECT_FALSE(file::exists(std::filesystem::path(f.n->dataDir) / "sub_admins.json"));
}

}  // namespace
}  // namespace quorvane::node

namespace quorvane::node {
namespace {

using namespace testing;

// A bootnode queues 1,000 numbered sub-administrator snapshots to one node as fast as it
// can. Snapshots still waiting give way to newer ones, so fewer arrive; but the node
// applies them in the order made (the sequence it records never goes back) and its file
// ends with the last one.
TEST(StateGossip, ThousandSnapshotsFromOneSenderApplyInOrderAndTheLastOneWins) {
  auto n = makeNode("order-recv");
  auto boot = makeNode("order-boot", true);
  trustBootnode(*n, *boot);
  std::mutex mu;
  std::vector<int> applied;
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(proto::kSubAdmins, [weak, &mu, &applied](p2p::JsonRequest req) {
    auto node = weak.lock();
    if (!node) return std::optional<std::string>();
    auto answer = node->handleSubAdminGossip(std::move(req));
    auto ids = node->GetSubAdmins();
    std::lock_guard lock(mu);
    if (ids.size() == 1) applied.push_back(std::stoi(ids[0].substr(6)));
    return answer;
  }));
  connectNodes(*boot, *n);

  constexpr int kSnapshots = 1000;
  auto numbered = [](int i) { return fmt::format("admin-{:04}", i); };
  for (int i = 1; i <= kSnapshots; ++i) {
    json::Json msg = {{"sub_admins", json::Json::array({numbered(i)})}};
    ASSERT_TRUE(queuePush(*boot, n->host->id(), proto::kSubAdmins,
                          std::make_shared<const std::string>(jsonLine(msg)), PushKind::Snapshot));
  }
  const std::string last = "[\"" + numbered(kSnapshots) + "\"]";
  EXPECT_TRUE(waitUntil([&] { return readText(std::filesystem::path(n->dataDir) / "sub_admins.json") == last; }, 30s));
  retire(boot);
  retire(n);
  std::lock_guard lock(mu);
  ASSERT_FALSE(applied.empty());
  EXPECT_EQ(applied.back(), kSnapshots);
  for (std::size_t i = 1; i < applied.size(); ++i)
    ASSERT_LT(applied[i - 1], applied[i]) << "snapshot " << applied[i] << " applied after " << applied[i - 1];
  std::printf("%zu of %d snapshots went out; applied in order\n", applied.size(), kSnapshots);
}

}  // namespace
}  // namespace quorvane::node
