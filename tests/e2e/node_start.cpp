// A bootnode and an ordinary node, each in its own namespace: the ordinary node's first
// connection to the bootnode succeeds, each answers on exactly the protocols its mode
// registers, the bootnode serves no portal and the ordinary node's portal reports the
// bootnode.
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;

namespace {

// Protocols every node registers, then those only bootnodes register.
const std::vector<std::string> kEveryNode = {
    "/quorvane/dm/1.0.0",           "/quorvane/dm-edit/1.0.0",        "/quorvane/http/1.0.0",
    "/quorvane/roombroadcast/1.0.0", "/quorvane/peergossip/1.0.0",    "/quorvane/peerstatus/1.0.0",
    "/quorvane/onlinestatus/1.0.0", "/quorvane/domaingossip/1.0.0",   "/quorvane/peersgossip/1.0.0",
    "/quorvane/roomgossip/1.0.0",   "/quorvane/pagevisibility/1.0.0", "/quorvane/subadmins/1.0.0",
    "/quorvane/bootnodealiases/1.0.0", "/quorvane/peerinfo/1.0.0",    "/quorvane/transaction/1.0.0",
    "/quorvane/nudge/1.0.0",        "/quorvane/call/1.0.0",           "/quorvane/filetransfer/1.0.0",
    "/quorvane/ban-notify/1.0.0",   "/quorvane/privacy-update/1.0.0", "/quorvane/privacy-gossip/1.0.0",
    "/quorvane/games/poker/1.0.0"};
const std::vector<std::string> kBootnodesOnly = {
    "/quorvane/domain/1.0.0",          "/quorvane/relay/1.0.0",         "/quorvane/filerelay/1.0.0",
    "/quorvane/relay-dm-edit/1.0.0",   "/quorvane/httprelay/1.0.0",     "/quorvane/roommsg/1.0.0",
    "/quorvane/txrelay/1.0.0",         "/quorvane/nudge-relay/1.0.0",   "/quorvane/domain-payment/1.0.0",
    "/quorvane/domain-payment-sync/1.0.0", "/quorvane/callrelay/1.0.0", "/quorvane/roomreg/1.0.0",
    "/quorvane/peerreg/1.0.0",         "/quorvane/domainsync/1.0.0",    "/quorvane/admin-contract-write/1.0.0",
    "/quorvane/admin/ban/1.0.0",       "/quorvane/admin/1.0.0"};

// Opens `protocol` on `peer` and ends it at once with nothing written: a registered
// protocol accepts the stream (and its handler closes it); an unregistered one is refused
// at negotiation.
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

  // The test peer opens every protocol on both nodes.
  std::vector<quorvane::json::Json> script{{{"op", "connect"}, {"addr", boot.addr()}},
                                           {{"op", "connect"}, {"addr", node.addr()}}};
  for (const auto& p : kEveryNode) script.push_back(probe(boot.peerId, p));
  for (const auto& p : kBootnodesOnly) script.push_back(probe(boot.peerId, p));
  for (const auto& p : kEveryNode) script.push_back(probe(node.peerId, p));
  for (const auto& p : kBootnodesOnly) script.push_back(probe(node.peerId, p));
  auto answers = runTestpeer("tp", 0x33, scratch, script, 180s);
  ASSERT_EQ(answers.size(), script.size());
  EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[1]["ok"], true) << answers[1].dump();

  size_t i = 2;
  for (const auto& p : kEveryNode) {
    EXPECT_EQ(answers[i]["ok"], true) << "bootnode " << p << ": " << answers[i].dump();
    EXPECT_EQ(answers[i]["closed"], true) << "bootnode " << p << " left the stream open";
    ++i;
  }
  for (const auto& p : kBootnodesOnly) {
    EXPECT_EQ(answers[i]["ok"], true) << "bootnode " << p << ": " << answers[i].dump();
    EXPECT_EQ(answers[i]["closed"], true) << "bootnode " << p << " left the stream open";
    ++i;
  }
  for (const auto& p : kEveryNode) {
    EXPECT_EQ(answers[i]["ok"], true) << "node " << p << ": " << answers[i].dump();
    EXPECT_EQ(answers[i]["closed"], true) << "node " << p << " left the stream open";
    ++i;
  }
  for (const auto& p : kBootnodesOnly) {
    EXPECT_EQ(answers[i]["ok"], false) << "an ordinary node must not register " << p;
    ++i;
  }

  // Both survived every probe.
  EXPECT_TRUE(boot.proc->running());
  EXPECT_TRUE(node.proc->running());
  EXPECT_EQ(http("node", "GET", "http://127.0.0.1:8080/api/nodeinfo").status, 200);
}
