// A bootnode and an ordinary node, each in its own namespace: the ordinary node's first
// connection to the bootnode succeeds, each answers on exactly the built protocols its
// mode registers (the others are refused), the bootnode serves no portal and the ordinary node's portal reports the
// bootnode.
#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "node/core/startup.h"

using namespace bootnet_e2e;

namespace {

using quorvane::node::nodeProtocols;
using quorvane::node::ProtocolScope;

// Opens `protocol` on `peer` and ends it at once with nothing written: a registered
// protocol accepts the stream (and its handler closes it); an unregistered one, which
// includes every protocol whose handler is not built, is refused at negotiation.
quorvane::json::Json probe(const std::string& peer, const std::string& protocol) {
  return {{"op", "push"}, {"peer", peer}, {"protocol", protocol}, {"payload", ""}};
}

}  // namespace

TEST(NodeStart, BootnodeAndOrdinaryNodeAnswerOnTheirProtocols) {
  auto scratch = scratch_dir("node_start");
  Net net;
  auto boot = makeQNode(net, scratch, "boot", 0x31, 1, 2, /*bootnode=*/true);
  auto node = makeQNode(net, scratch, "node", 0x32, 1, 3);
  net.add_host("tp");
  net.attach("tp", 1, 9);

  boot.start();
  ASSERT_TRUE(boot.waitLine("Bootnode running")) << boot.dump();
  EXPECT_EQ(boot.count("[WEB BROWSER]"), 0) << "a bootnode serves no portal";

  node.start(boot.addr());
  ASSERT_TRUE(node.waitLine("[BOOTSTRAP] Connected to " + boot.addr())) << node.dump();
  ASSERT_TRUE(node.waitLine("Portal running at http://127.0.0.1:8080")) << node.dump();
  EXPECT_EQ(node.count("[BOOTSTRAP ERROR]"), 0);

  // The ordinary node's portal sees the bootnode; the bootnode has none.
  auto info = http("node", "GET", "http://127.0.0.1:8080/api/nodeinfo");
  ASSERT_EQ(info.status, 200) << info.body;
  auto j = quorvane::json::parse(info.body);
  ASSERT_TRUE(j) << info.body;
  EXPECT_EQ((*j)["peer_id"], node.peerId);
  EXPECT_EQ((*j)["bootnode_connected"], true);
  EXPECT_EQ((*j)["bootnode_peer_ids"], quorvane::json::Json::array({boot.peerId}));
  EXPECT_EQ(http("boot", "GET", "http://127.0.0.1:8080/api/nodeinfo").status, 0);

  // The test peer opens every protocol of the node's table on both nodes.
  std::vector<quorvane::json::Json> script{{{"op", "connect"}, {"addr", boot.addr()}},
                                           {{"op", "connect"}, {"addr", node.addr()}}};
  for (const auto& p : nodeProtocols()) script.push_back(probe(boot.peerId, std::string(p.id)));
  for (const auto& p : nodeProtocols()) script.push_back(probe(node.peerId, std::string(p.id)));
  auto answers = runTestpeer("tp", 0x33, scratch, script, 180s);
  ASSERT_EQ(answers.size(), script.size());
  EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();

  size_t i = 2, built = 0;
  for (const auto& p : nodeProtocols()) {
    const bool hasHandler = p.method || p.json;
    built += hasHandler;
    EXPECT_EQ(answers[i]["ok"], hasHandler) << "bootnode " << p.id << ": " << answers[i].dump();
    if (hasHandler) {
      EXPECT_EQ(answers[i]["closed"], true) << "bootnode " << p.id << " left the stream open";
    }
    ++i;
  }
  for (const auto& p : nodeProtocols()) {
    const bool offered = (p.method || p.json) && p.scope == ProtocolScope::EveryNode;
    EXPECT_EQ(answers[i]["ok"], offered) << "node " << p.id << ": " << answers[i].dump();
    if (offered) {
      EXPECT_EQ(answers[i]["closed"], true) << "node " << p.id << " left the stream open";
    }
    ++i;
  }
  EXPECT_GT(built, 0u);

  // Both survived every probe.
  EXPECT_TRUE(boot.proc->running());
  EXPECT_TRUE(node.proc->running());
  EXPECT_EQ(http("node", "GET", "http://127.0.0.1:8080/api/nodeinfo").status, 200);
}
