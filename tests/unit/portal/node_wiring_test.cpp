// The node-information routes over a real Node (without a host: no peer ID, no
// addresses), as the start-up routine wires them.

#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "util/file.h"

namespace quorvane::portal {
namespace {

using namespace testing;

class NodeWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("portal_node_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    node_.dataDir = dir_.string();
    settings_ = std::make_shared<node::SystemSettings>();
    node_.settings = settings_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string get(const std::string& path) {
    WebBrowser browser(WebBrowser::ForNode(node_, nullptr));
    auto server = PortalServer::Listen(browser, {.port = 0});
    EXPECT_TRUE(server);
    (*server)->Start();
    httplib::Client cli("127.0.0.1", (*server)->port());
    auto res = cli.Get(path);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return res ? res->body : "";
  }

  std::filesystem::path dir_;
  std::shared_ptr<node::SystemSettings> settings_;
  node::Node node_;
};

TEST_F(NodeWiring, NodeInfoReportsTheNodesState) {
  ASSERT_TRUE(file::write_file_atomic(dir_ / "settings.json", R"({"privatePeersEnabled": true})"));
  {
    std::unique_lock lock(node_.domainMu);
    node_.myDomain = "alice.tovr";
  }
  node_.BootnodePeerIDs = {kPeerB};
  {
    std::unique_lock lock(node_.bootnodeReachableMu);
    node_.bootnodeReachable = true;
  }
  // Without a host the node has no peer ID; an unset administrator ID must not match it.
  EXPECT_EQ(get("/api/nodeinfo"), std::string("{\"bootnode_connected\":true,\"bootnode_peer_ids\":[\"") + kPeerB +
                                      "\"],\"domain\":\"alice\",\"is_main_admin\":false,\"is_sub_admin\":false,"
                                      "\"peer_id\":\"\",\"platform\":\"linux\",\"private_peers_enabled\":true}\n");
  EXPECT_EQ(get("/api/node"), "{\"addrs\":[],\"domain\":\"alice\",\"peer_id\":\"\"}\n");
}

TEST_F(NodeWiring, AFreshNodeReportsNothing) {
  EXPECT_EQ(get("/api/nodeinfo"),
            "{\"bootnode_connected\":false,\"bootnode_peer_ids\":null,\"domain\":\"\",\"is_main_admin\":false,"
            "\"is_sub_admin\":false,\"peer_id\":\"\",\"platform\":\"linux\",\"private_peers_enabled\":false}\n");
}

}  // namespace
}  // namespace quorvane::portal
