// The node-information routes: exact answers, for any method, whatever the node lacks.

#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvane::portal {
namespace {

using namespace testing;

TEST(NodeInfo, AnswersTheEightKeysInOrder) {
  Portal portal;
  auto& n = *portal.node;
  n.domain = "alice";
  n.bootnodes = {kPeerB, kPeerC};
  n.reachable = true;
  n.private_peers = json::Json{{"enabled", true}, {"peers", nullptr}, {"tunEnabled", false}};
  auto res = portal.client()->Get("/api/nodeinfo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, std::string("{\"bootnode_connected\":true,\"bootnode_peer_ids\":[\"") + kPeerB + "\",\"" + kPeerC +
                           "\"],\"domain\":\"alice\",\"is_main_admin\":false,\"is_sub_admin\":false,\"peer_id\":\"" +
                           kPeerA + "\",\"platform\":\"linux\",\"private_peers_enabled\":true}\n");
}

TEST(NodeInfo, ANodeWithNothingAnswersEmptyAndFalse) {
  Portal portal;
  auto& n = *portal.node;
  n.private_peers = std::unexpected(Error("open settings.json: no such file or directory"));
  auto res = portal.client()->Get("/api/nodeinfo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string("{\"bootnode_connected\":false,\"bootnode_peer_ids\":null,\"domain\":\"\","
                                   "\"is_main_admin\":false,\"is_sub_admin\":false,\"peer_id\":\"") +
                           kPeerA + "\",\"platform\":\"linux\",\"private_peers_enabled\":false}\n");
}

TEST(NodeInfo, PrivatePeersFlagMustBeABoolean) {
  Portal portal;
  auto cli = portal.client();
  for (json::Json settings : {json::Json{{"enabled", "true"}}, json::Json{{"enabled", 1}}, json::Json::object(),
                              json::Json::array({true}), json::Json{{"enabled", false}}}) {
    SCOPED_TRACE(settings.dump());
    portal.node->private_peers = settings;
    auto body = json::parse(cli->Get("/api/nodeinfo")->body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["private_peers_enabled"], false);
  }
}

TEST(NodeInfo, AdministratorFlags) {
  Portal portal;
  auto cli = portal.client();
  auto flags = [&] {
    auto body = json::parse(cli->Get("/api/nodeinfo")->body);
    return std::pair((*body)["is_main_admin"].get<bool>(), (*body)["is_sub_admin"].get<bool>());
  };
  auto& n = *portal.node;
  n.main_admin = kPeerA;
  EXPECT_EQ(flags(), std::pair(true, false));
  n.sub_admins = {kPeerA};
  EXPECT_EQ(flags(), std::pair(true, true));
  n.main_admin = kPeerB;
  EXPECT_EQ(flags(), std::pair(false, true));
  // Exact comparison: a prefix or a case variant is not the administrator.
  n.sub_admins.clear();
  n.main_admin = std::string(kPeerA).substr(0, 51);
  EXPECT_EQ(flags(), std::pair(false, false));
  n.main_admin = std::string(kPeerA) + " ";
  EXPECT_EQ(flags(), std::pair(false, false));
  // No administrator configured: nobody is one, not even a node without a peer ID.
  n.main_admin.clear();
  n.peer_id.clear();
  EXPECT_EQ(flags(), std::pair(false, false));
}

TEST(NodeInfo, AnyMethodGetsTheSameAnswer) {
  Portal portal;
  portal.node->domain = "bob";
  auto cli = portal.client();
  auto get = cli->Get("/api/nodeinfo");
  ASSERT_TRUE(get);
  std::vector<httplib::Result> answers;
  answers.push_back(cli->Post("/api/nodeinfo", "{}", "application/json"));
  answers.push_back(cli->Put("/api/nodeinfo", "", "text/plain"));
  answers.push_back(cli->Delete("/api/nodeinfo"));
  answers.push_back(cli->Options("/api/nodeinfo"));
  answers.push_back(cli->Patch("/api/nodeinfo", "", "x/y"));
  answers.push_back(cli->Get("/api/nodeinfo?peer=x"));
  for (auto& res : answers) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, get->body);
  }
  auto head = cli->Head("/api/nodeinfo");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(head->body.empty());
}

TEST(NodeInfo, HtmlCharactersAreEscaped) {
  Portal portal;
  portal.node->domain = "<b>&</b>";
  auto res = portal.client()->Get("/api/nodeinfo");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"domain\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""), std::string::npos) << res->body;
}

TEST(NodeRoute, AnswersPeerDomainAndAddresses) {
  Portal portal;
  auto& n = *portal.node;
  n.domain = "alice";
  n.addrs = {std::string("/ip4/127.0.0.1/tcp/54545/p2p/") + kPeerA, std::string("/ip4/198.18.0.2/tcp/54545/p2p/") + kPeerA};
  auto cli = portal.client();
  auto res = cli->Get("/api/node");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, std::string("{\"addrs\":[\"/ip4/127.0.0.1/tcp/54545/p2p/") + kPeerA +
                           "\",\"/ip4/198.18.0.2/tcp/54545/p2p/" + kPeerA + "\"],\"domain\":\"alice\",\"peer_id\":\"" +
                           kPeerA + "\"}\n");

  n.domain.clear();
  n.addrs.clear();
  auto bare = cli->Post("/api/node", "", "text/plain");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200);
  EXPECT_EQ(bare->body, std::string("{\"addrs\":[],\"domain\":\"\",\"peer_id\":\"") + kPeerA + "\"}\n");
}

}  // namespace
}  // namespace quorvane::portal
