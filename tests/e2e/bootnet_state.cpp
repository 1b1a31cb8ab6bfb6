// Bootnode state gossip: the bootnode's page visibility, sub-administrators and aliases
// reach every node within one 5 s period, page flags merged per key, the other two
// replaced; the same pushes from a peer outside the bootstrap list change nothing.
// (The room kind needs the room registry, which is not in this build; its unit tests
// cover it.)
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const char* kFiles[] = {"page_visibility.json", "sub_admins.json", "bootnode_aliases.json"};

std::string files(const QNode& n) {
  std::string out;
  for (const char* f : kFiles) out += std::string(f) + "=" + readFile(n.data() / f) + "\n";
  return out;
}

}  // namespace

TEST(BootnetState, PushesReachEveryNodeAndOnlyFromBootnodes) {
  Net net;
  auto scratch = scratch_dir("bootnet_state");
  QNode boot = makeQNode(net, scratch, "boot", 0x04, 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", 0x41, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x42, 1, 12);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);

  const std::string s1 = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  const std::string s2 = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
  writeFile(boot.data() / "page_visibility.json", R"({"wallet": false, "games": true})");
  writeFile(boot.data() / "sub_admins.json", "[\"" + s2 + "\", \"" + s1 + "\"]");
  writeFile(boot.data() / "bootnode_aliases.json", "{\"" + boot.peerId + "\": \"north\"}");
  // a starts with state of its own: flags the bootnode does not name survive, the rest goes.
  writeFile(a.data() / "page_visibility.json", R"({"chat": false, "wallet": true})");
  writeFile(a.data() / "sub_admins.json", R"(["OLD"])");
  writeFile(a.data() / "bootnode_aliases.json", R"({"P": "old"})");

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  a.start(boot.addr());
  b.start(boot.addr());
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << a.dump();
  ASSERT_TRUE(b.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << b.dump();
  auto connectedAt = Clock::now();

  const std::string pagesA = R"({"chat":false,"games":true,"wallet":false})";
  const std::string pagesB = R"({"games":true,"wallet":false})";
  const std::string admins = "[\"" + s1 + "\",\"" + s2 + "\"]";
  const std::string aliases = "{\"" + boot.peerId + "\":\"north\"}";
  auto expected = [&](const QNode& n, const std::string& pages) {
    return readFile(n.data() / "page_visibility.json") == pages && readFile(n.data() / "sub_admins.json") == admins &&
           readFile(n.data() / "bootnode_aliases.json") == aliases;
  };
  ASSERT_TRUE(eventually([&] { return expected(a, pagesA) && expected(b, pagesB); }, 8s)) << files(a) << files(b);
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - connectedAt).count(), 6.0);

  // A peer outside the bootstrap list sends the same kinds, well-formed: nothing moves.
  const auto before = files(a);
  auto push = [&](const char* protocol, const std::string& payload) {
    return Json{{"op", "push"}, {"peer", a.peerId}, {"protocol", protocol}, {"payload", payload}};
  };
  auto answers = runTestpeer(
      "tp", 0x4F, scratch,
      {Json{{"op", "connect"}, {"addr", a.addr()}},
       push("/quorvane/pagevisibility/1.0.0", "{\"pages\":{\"wallet\":true,\"evil\":true}}\n"),
       push("/quorvane/subadmins/1.0.0", "{\"sub_admins\":[\"EVIL\"]}\n"),
       push("/quorvane/bootnodealiases/1.0.0", "{\"aliases\":{}}\n"),
       push("/quorvane/roomgossip/1.0.0", "{\"rooms\":{\"fake\":1}}\n")});
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& ans : answers) EXPECT_EQ(ans["ok"], true) << ans.dump();
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i]["closed"], true) << answers[i].dump();
  EXPECT_EQ(files(a), before);
  EXPECT_TRUE(a.waitLine("[ROOM GOSSIP] REJECTED - sender ")) << a.dump();
}
