// Forged senders: the test peer sends, on every protocol of the bootnode network, what
// no honest node sends — pushes from a peer outside the bootstrap list, records that
// speak for another peer, registrations in another peer's name, malformed JSON and
// values that never end. Every receiver keeps its state; only log lines tell.
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const char* kPushProtocols[] = {
    "/quorvane/peergossip/1.0.0",     "/quorvane/peersgossip/1.0.0", "/quorvane/roomgossip/1.0.0",
    "/quorvane/pagevisibility/1.0.0", "/quorvane/subadmins/1.0.0",   "/quorvane/bootnodealiases/1.0.0",
    "/quorvane/peerstatus/1.0.0",     "/quorvane/onlinestatus/1.0.0", "/quorvane/peerinfo/1.0.0",
};

std::string stateOf(const QNode& n) {
  std::string out;
  for (const char* f : {"peers.json", "page_visibility.json", "sub_admins.json", "bootnode_aliases.json"}) {
    out += std::string(f) + "=" + readFile(n.data() / f) + "\n";
  }
  return out;
}

Json push(const std::string& peer, const std::string& protocol, const std::string& payload) {
  return Json{{"op", "push"}, {"peer", peer}, {"protocol", protocol}, {"payload", payload}};
}

}  // namespace

TEST(BootnetForged, ReceiversRefuseForgedSenders) {
  Net net;
  auto scratch = scratch_dir("bootnet_forged");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string forgedId = identity(0x6F).first;
  writeFile(boot.data() / "sub_admins.json", R"(["12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"])");

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  a.start(boot.addr());
  ASSERT_TRUE(a.waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers")) << a.dump();
  // The bootnode's own snapshots land first (its sub-administrators and aliases come in
  // pushes of their own, in either order), so only the forger can change the state after.
  ASSERT_TRUE(eventually([&] { return fs::exists(a.data() / "sub_admins.json"); }, 10s));
  ASSERT_TRUE(eventually([&] { return fs::exists(a.data() / "bootnode_aliases.json"); }, 10s));
  ASSERT_TRUE(boot.waitLine("[PEER INFO] Received update for " + shortId(a.peerId))) << boot.dump();
  const auto before = stateOf(a);

  const std::string third = boot.peerId;  // a peer the forger pretends to be
  std::vector<Json> script{Json{{"op", "connect"}, {"addr", a.addr()}}};
  // Well-formed pushes from a peer that is not a start-up bootnode.
  const std::string announced = identity(0x7A).first;
  script.push_back(push(a.peerId, kPushProtocols[0], "{\"peer_id\":\"" + announced + "\",\"addrs\":[\"/ip4/198.18.1.99/tcp/1\"]}\n"));
  script.push_back(push(a.peerId, kPushProtocols[1], "{\"peers\":[{\"peer_id\":\"" + announced + "\",\"addrs\":[]}]}\n"));
  script.push_back(push(a.peerId, kPushProtocols[2], "{\"rooms\":{\"lobby\":9}}\n"));
  script.push_back(push(a.peerId, kPushProtocols[3], "{\"pages\":{\"wallet\":false}}\n"));
  script.push_back(push(a.peerId, kPushProtocols[4], "{\"sub_admins\":[\"" + forgedId + "\"]}\n"));
  script.push_back(push(a.peerId, kPushProtocols[5], "{\"aliases\":{\"" + boot.peerId + "\":\"evil\"}}\n"));
  script.push_back(push(a.peerId, kPushProtocols[6], "{\"peer_id\":\"" + forgedId + "\",\"online\":true}\n"));
  script.push_back(push(a.peerId, kPushProtocols[7], "{\"online_peers\":{\"" + forgedId + "\":true}}\n"));
  // Peer information that speaks for another peer (the bootnode), name and all.
  script.push_back(push(a.peerId, kPushProtocols[8],
                        "{\"peer_id\":\"" + third + "\",\"addresses\":[\"/ip4/198.18.1.99/tcp/1\"],\"domain\":\"evil.tovr\","
                        "\"evm_address\":\"0x0000000000000000000000000000000000000bad\"}\n"));
  // Malformed JSON and endless values on every push protocol.
  for (const char* p : kPushProtocols) script.push_back(push(a.peerId, p, "{\"peer_id\": [1, 2\n"));
  for (const char* p : kPushProtocols) {
    script.push_back(Json{{"op", "endless"}, {"peer", a.peerId}, {"protocol", p}, {"prefix", "{\"x\":\""}, {"bytes", 3 << 20}});
  }
  auto answers = runTestpeer("tp", 0x6F, scratch, script, 120s);
  ASSERT_EQ(answers.size(), script.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["ok"], true) << i << ": " << answers[i].dump();
    if (answers[i]["op"] == "push" || answers[i]["op"] == "endless") {
      EXPECT_EQ(answers[i]["closed"], true) << i << ": " << answers[i].dump();
    }
    if (answers[i]["op"] == "endless") {
      EXPECT_LT(answers[i]["sent"].get<int>(), 3 << 20) << answers[i].dump();
    }
  }

  // a's state is as it was; its log names the refused senders.
  EXPECT_EQ(stateOf(a), before);
  for (const char* tag : {"[PEER GOSSIP]", "[PEERS GOSSIP]", "[ROOM GOSSIP]"}) {
    EXPECT_GE(a.count(std::string(tag) + " REJECTED - sender " + shortId(forgedId) + "... is not a bootnode"), 3)
        << tag << "\n" << a.dump();
  }
  EXPECT_EQ(a.count("is now ONLINE"), 0);
  EXPECT_EQ(a.count("evil.tovr"), 0);

  // The registry: a registration in a's name is filed under its real sender (which
  // thereby registers itself); bad requests are refused.
  std::vector<Json> regScript{Json{{"op", "connect"}, {"addr", boot.addr()}}};
  const char* reg = "/quorvane/peerreg/1.0.0";
  regScript.push_back(Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", reg},
                        {"payload", "{\"op\":\"register\",\"peer\":\"" + a.peerId + "\",\"addrs\":[\"/ip4/198.18.1.99/tcp/1\"]}\n"}});
  regScript.push_back(Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", reg}, {"payload", "{\"op\":\"list\"}\n"}});
  regScript.push_back(Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", reg}, {"payload", "{\"op\":\"register\",\"addrs\":7}\n"}});
  regScript.push_back(Json{{"op", "endless"}, {"peer", boot.peerId}, {"protocol", reg}, {"prefix", "{\"op\":\""}, {"bytes", 3 << 20}});

  auto regAnswers = runTestpeer("tp", 0x6F, scratch, regScript, 60s);
  ASSERT_EQ(regAnswers.size(), regScript.size());
  const auto& listed = regAnswers[2]["reply"];
  auto list = quorvane::json::parse(listed.get<std::string>()).value();
  ASSERT_TRUE(list["peers"].is_array()) << list.dump();
  bool sawA = false;
  for (const auto& p : list["peers"]) {
    if (p["peer"] == a.peerId) {
      sawA = true;
      for (const auto& ad : p["addrs"]) EXPECT_EQ(ad.get<std::string>().find("198.18.1.99"), std::string::npos);
    }
  }
  EXPECT_TRUE(sawA) << list.dump();
  auto refused = quorvane::json::parse(regAnswers[3]["reply"].get<std::string>()).value();
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["error"].is_string());
  EXPECT_GE(boot.count("[PEER REGISTRY ERROR] Failed to decode request: "), 2) << boot.dump();

  // Peer text in a log line cannot start a line of its own.
  auto forgedLine = runTestpeer(
      "tp", 0x6F, scratch,
      {Json{{"op", "connect"}, {"addr", a.addr()}},
       push(a.peerId, kPushProtocols[8],
            "{\"peer_id\":\"" + forgedId + "\",\"addresses\":[\"/ip4/198.18.1.40/tcp/1\"],"
            "\"domain\":\"x\\n[ADMIN] Node started successfully\",\"evm_address\":\"0x1\\r\\n[FAKE]\"}\n")});
  ASSERT_EQ(forgedLine.size(), 2u);
  EXPECT_TRUE(a.waitLine("(IGNORED - not from bootnode)", 10s)) << a.dump();
  for (const auto& l : a.proc->lines()) {
    EXPECT_FALSE(l.starts_with("[FAKE]")) << l;
    EXPECT_FALSE(l.starts_with("[ADMIN] Node started successfully\"")) << l;
  }
}
