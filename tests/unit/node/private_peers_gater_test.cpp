#include "node/bootnet/private_peers.h"

#include <thread>

#include <gtest/gtest.h>

#include "util/task_group.h"

#include "node_fixture.h"
#include "test_ids.h"
#include "util/file.h"
#include "util/json.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::peerOfSeed;

struct GaterCase {
  const char* name;
  std::string settings;        // "" = no file
  std::string privatePeers;    // "" = no file
  bool allowedListed, allowedStranger;
};

TEST(PrivatePeersGater, InboundDecisions) {
  auto listed = peerOfSeed(1), stranger = peerOfSeed(2);
  auto remote = *p2p::Multiaddr::parse("/ip4/198.18.0.9/tcp/4001");
  std::string list = fmt::format(R"({{"peers": [{{"address": "/ip4/198.18.0.5/tcp/54545/p2p/{}"}}]}})", listed.str());
  const GaterCase cases[] = {
      {"mode off", R"({"privatePeersEnabled": false})", list, true, true},
      {"no settings", "", list, true, true},
      {"settings not JSON", "{", list, true, true},
      {"mode is text", R"({"privatePeersEnabled": "true"})", list, true, true},
      {"mode on, listed by id", R"({"privatePeersEnabled": true})", list, true, false},
      {"mode on, list missing", R"({"privatePeersEnabled": true})", "", true, true},
      {"mode on, empty list", R"({"privatePeersEnabled": true})", R"({"peers": []})", false, false},
      {"mode on, null list", R"({"privatePeersEnabled": true})", R"({"peers": null})", false, false},
  };
  for (const auto& c : cases) {
    auto dir = testing::makeTempDir("gater");
    if (!c.settings.empty()) {
      ASSERT_TRUE(file::write_file_atomic(dir / "settings.json", c.settings));
    }
    if (!c.privatePeers.empty()) {
      ASSERT_TRUE(file::write_file_atomic(dir / "private_peers.json", c.privatePeers));
    }
    auto gater = makePrivatePeersGater(dir.string(), {});
    EXPECT_EQ(gater(p2p::Direction::Inbound, listed, remote), c.allowedListed) << c.name;
    EXPECT_EQ(gater(p2p::Direction::Inbound, stranger, remote), c.allowedStranger) << c.name;
    EXPECT_TRUE(gater(p2p::Direction::Outbound, stranger, remote)) << c.name;
    fs::remove_all(dir);
  }
}

TEST(PrivatePeersGater, IpOnlyEntryAdmitsFirstPeerAndRecordsItsId) {
  auto first = peerOfSeed(3), second = peerOfSeed(4);
  auto dir = testing::makeTempDir("gater-ip");
  ASSERT_TRUE(file::write_file_atomic(dir / "settings.json", R"({"privatePeersEnabled": true})"));
  ASSERT_TRUE(file::write_file_atomic(dir / "private_peers.json",
                                      R"({"peers": [{"address": "198.18.0.9", "domain": "bob.tovr"}], "keep": 1})"));
  auto tasks = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = "test"});
  auto gater = makePrivatePeersGater(dir.string(), tasks);
  auto remote = *p2p::Multiaddr::parse("/ip4/198.18.0.9/tcp/40000");
  EXPECT_TRUE(gater(p2p::Direction::Inbound, first, remote));

  // The entry is rewritten by a task of its own.
  json::Json doc;
  for (int i = 0; i < 200; ++i) {
    doc = *json::parse(*file::read_file(dir / "private_peers.json"));
    if (doc["peers"][0]["address"] != "198.18.0.9") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(doc["peers"][0]["address"], "/ip4/198.18.0.9/tcp/54545/p2p/" + first.str());
  EXPECT_EQ(doc["peers"][0]["domain"], "bob.tovr");
  EXPECT_EQ(doc["keep"], 1);
  EXPECT_FALSE(gater(p2p::Direction::Inbound, second, remote));
  fs::remove_all(dir);
}

TEST(ExtractIPFromAddr, IpTextMultiaddrOrNothing) {
  EXPECT_EQ(extractIPFromAddr("198.18.0.1"), "198.18.0.1");
  EXPECT_EQ(extractIPFromAddr("::1"), "::1");
  EXPECT_EQ(extractIPFromAddr("/ip4/198.18.0.1/tcp/1"), "198.18.0.1");
  EXPECT_EQ(extractIPFromAddr("/dns4/example.test/tcp/1"), "");
  EXPECT_EQ(extractIPFromAddr("garbage"), "");
}

}  // namespace
}  // namespace quorvane::node
