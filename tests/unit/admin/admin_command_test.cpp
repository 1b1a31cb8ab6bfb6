// The bootnode side of the administrator command protocol, driven with requests as the
// host hands them over: rights from the remote peer, the replies and the store changes.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../bootnet/test_nodes.h"
#include "node/base/bootnode_activity.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "p2p/host.h"

namespace quorvane::node {
namespace {

using namespace testing;

p2p::PeerId freshPeer() { return p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()); }

class AdminCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot = makeNode("admin-cmd", true);
    auto s = std::make_shared<SystemSettings>();
    s->adminPeerID = admin.str();
    boot->settings = s;
    boot->SetSubAdmin(sub.str(), true);
  }

  json::Json sendText(const p2p::PeerId& from, Result<std::string> message) {
    p2p::JsonRequest req{.peer = from, .protocol = "/quorvane/admin/1.0.0", .message = std::move(message)};
    auto out = boot->handleAdminCommand(std::move(req));
    EXPECT_TRUE(out.has_value());
    if (!out) return nullptr;
    EXPECT_TRUE(out->ends_with("\n"));
    return json::parse(*out).value();
  }
  json::Json send(const p2p::PeerId& from, const json::Json& cmd) { return sendText(from, json::compact(cmd)); }

  static json::Json refused(const char* error) { return json::Json{{"success", false}, {"error", error}}; }

  std::shared_ptr<Node> boot;
  p2p::PeerId admin = freshPeer();
  p2p::PeerId sub = freshPeer();
  p2p::PeerId plain = freshPeer();
};

TEST_F(AdminCommandTest, RightsComeFromTheRemotePeerAlone) {
  const json::Json ok{{"success", true}};
  struct Case {
    const char* who;
    const p2p::PeerId* from;
    json::Json cmd;
    json::Json want;
  };
  const std::vector<Case> cases{
      {"plain", &plain, {{"action", "version"}}, refused("admin access required")},
      {"plain", &plain, {{"action", "restart"}}, refused("admin access required")},
      {"plain", &plain, {{"action", "foo"}}, refused("admin access required")},
      {"plain claiming the admin", &plain, {{"action", "version"}, {"from", admin.str()}},
       refused("admin access required")},
      {"sub", &sub, {{"action", "version"}}, {{"success", true}, {"version", "1.0.0.1"}, {"wallet", ""}}},
      {"sub", &sub, {{"action", "restart"}}, {{"success", true}, {"message", "restarting"}}},
      {"sub", &sub, {{"action", "foo"}}, refused("unknown action: foo")},
      {"sub", &sub, {{"action", "add-subadmin"}, {"peer_id", "X"}}, refused("admin access required")},
      {"sub", &sub, {{"action", "remove-subadmin"}, {"peer_id", sub.str()}}, refused("admin access required")},
      {"sub", &sub, {{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}},
       refused("admin access required")},
      {"sub", &sub, {{"action", "set-bootnode-alias"}, {"alias", "x"}}, refused("peer_id required")},
      {"sub", &sub, {{"action", "set-bootnode-alias"}, {"peer_id", "P1"}, {"alias", "north"}}, ok},
      {"main", &admin, {{"action", "add-subadmin"}, {"peer_id", ""}}, refused("peer_id required")},
      {"main", &admin, {{"action", "set-page-visibility"}, {"page", "games"}}, refused("page and visible required")},
      {"main", &admin, {{"action", "set-page-visibility"}, {"page", "games"}, {"visible", nullptr}},
       refused("page and visible required")},
      {"main", &admin, {{"action", "set-page-visibility"}, {"page", ""}, {"visible", true}},
       refused("page and visible required")},
      {"main", &admin, {{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}}, ok},
      {"main", &admin, {{"action", "add-subadmin"}, {"peer_id", "NEW"}}, ok},
      {"main", &admin, {{"action", "Version"}}, refused("unknown action: Version")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(*c.from, c.cmd), c.want) << c.who << " " << c.cmd.dump();
  }
  EXPECT_EQ(boot->GetPageVisibility(), (std::unordered_map<std::string, bool>{{"games", false}}));
  EXPECT_EQ(boot->GetBootnodeAliases(), (std::unordered_map<std::string, std::string>{{"P1", "north"}}));
  EXPECT_TRUE(boot->IsSubAdmin("NEW"));
  EXPECT_FALSE(boot->IsSubAdmin("X"));
  EXPECT_TRUE(boot->IsSubAdmin(sub.str()));

  // An empty alias deletes it.
  EXPECT_EQ(send(sub, json::Json{{"action", "set-bootnode-alias"}, {"peer_id", "P1"}, {"alias", ""}}), ok);
  EXPECT_TRUE(boot->GetBootnodeAliases().empty());
}

TEST_F(AdminCommandTest, UndecodableRequestsAreRefusedBeforeTheRights) {
  const std::vector<Result<std::string>> bad{
      std::string("not json"),
      std::string(R"({"action": 5})"),
      std::string(R"({"action": "set-page-visibility", "page": "games", "visible": "no"})"),
      std::string("[1, 2]"),
      Result<std::string>(fail("json message exceeds 1048576 bytes")),
      Result<std::string>(fail("EOF")),
  };
  for (const auto& from : {&plain, &admin}) {
    for (const auto& message : bad) {
      EXPECT_EQ(sendText(*from, message), refused("invalid request format")) << (message ? *message : message.error().message());
    }
  }
}

TEST_F(AdminCommandTest, VersionWalletConsoleAndActivity) {
  const auto versionFile = std::filesystem::path(boot->dataDir) / "version.json";
  for (const auto& [content, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"version": "2.3.1", "sha256": "ab"})", "2.3.1"},
           {R"({"version": 7})", "1.0.0.1"},
           {R"(["2.0"])", "1.0.0.1"},
           {"{broken", "1.0.0.1"},
       }) {
    ASSERT_TRUE(file::write_file_atomic(versionFile, content));
    EXPECT_EQ(send(sub, json::Json{{"action", "version"}}).value("version", ""), want) << content;
  }

  auto logs = send(sub, json::Json{{"action", "console"}});
  EXPECT_EQ(logs.value("success", false), true);
  ASSERT_TRUE(logs["logs"].is_array());
  EXPECT_FALSE(logs["logs"].empty());

  EXPECT_EQ(send(sub, json::Json{{"action", "activity"}}), (json::Json{{"success", true}, {"hasActivity", false}}));
  const auto before = std::chrono::system_clock::now();
  SetBootnodeActivity(boot->PeerID(), "register", "alice");
  auto busy = send(admin, json::Json{{"action", "activity"}});
  EXPECT_EQ(busy.value("hasActivity", false), true);
  EXPECT_EQ(busy.value("action", ""), "register");
  EXPECT_EQ(busy.value("target", ""), "alice");
  // Whole Unix seconds, not milliseconds.
  const auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_NEAR(busy.value("startedAt", std::int64_t{0}), nowSeconds, 5);
  ClearBootnodeActivity(boot->PeerID());
}

}  // namespace
}  // namespace quorvane::node
