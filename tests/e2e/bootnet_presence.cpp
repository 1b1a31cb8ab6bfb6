// Presence: a bootnode reports its named peers; an observer sees a named node online,
// sees it offline 3 s after it was killed, and forgets it 15 s after its bootnode
// stopped reporting. A peer without a name never appears.
#include <algorithm>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;

namespace {

// Runs the console's "peers" command and returns the IDs it listed.
std::vector<std::string> listedPeers(const QNode& n) {
  auto marks = [&] { return n.count("Peers:") + n.count("No connected peers."); };
  const int before = marks();
  n.command("peers");
  if (!eventually([&] { return marks() > before; }, 10s)) return {"<no answer>"};
  std::this_thread::sleep_for(200ms);
  auto lines = n.proc->lines();
  std::size_t mark = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find("Peers:") != std::string::npos || lines[i].find("No connected peers.") != std::string::npos) {
      mark = i;
      break;
    }
  }
  std::vector<std::string> ids;
  if (mark == lines.size() || lines[mark].find("No connected peers.") != std::string::npos) return ids;
  for (std::size_t i = mark + 1; i < lines.size() && lines[i].rfind("  12D3KooW", 0) == 0; ++i) {
    ids.push_back(lines[i].substr(2));
  }
  return ids;
}

bool lists(const QNode& observer, const std::string& id) {
  auto ids = listedPeers(observer);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(BootnetPresence, NamedPeersComeAndGoUnnamedNeverAppear) {
  Net net;
  auto scratch = scratch_dir("bootnet_presence");
  QNode boot = makeQNode(net, scratch, "boot", 0x05, 1, 2, true);
  QNode named = makeQNode(net, scratch, "named", 0x51, 1, 11);
  QNode plain = makeQNode(net, scratch, "plain", 0x52, 1, 12);
  QNode obs = makeQNode(net, scratch, "obs", 0x53, 1, 13);
  // The bootnode knows the name of `named` from its known peers.
  writeFile(boot.data() / "peers.json",
            "{\"" + named.peerId + "\": {\"addresses\": [\"" + named.addr() + "\"], \"domain\": \"alice.tovr\"}}");

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  obs.start(boot.addr(), /*console=*/true);
  ASSERT_TRUE(obs.waitLine("Interactive mode enabled")) << obs.dump();
  plain.start(boot.addr());
  ASSERT_TRUE(plain.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << plain.dump();
  named.start(boot.addr());

  ASSERT_TRUE(boot.waitLine("[PEER STATUS] Peer " + shortId(named.peerId) + "... connected (has domain)")) << boot.dump();
  ASSERT_TRUE(obs.waitLine("[PEER STATUS] " + shortId(named.peerId) + "... is now ONLINE")) << obs.dump();
  ASSERT_TRUE(obs.waitLine("[ONLINE STATUS SYNC] Updated online status for 1 peers", 10s)) << obs.dump();
  EXPECT_EQ(listedPeers(obs), std::vector<std::string>{named.peerId});

  // Killed: offline after the 3 s grace, pushed at once.
  auto killedAt = Clock::now();
  named.proc->kill();
  ASSERT_TRUE(obs.waitLine("[PEER STATUS] " + shortId(named.peerId) + "... is now OFFLINE", 15s)) << obs.dump();
  EXPECT_GE(since(killedAt), 2.9);
  EXPECT_TRUE(boot.waitLine("[PEER STATUS] Peer " + shortId(named.peerId) + "... disconnected (has domain)"));
  EXPECT_TRUE(listedPeers(obs).empty());

  // Back again, then the bootnode goes: the report lives 15 s, expired on a 5 s pass.
  named.start(boot.addr());
  ASSERT_TRUE(eventually([&] { return obs.count("is now ONLINE") >= 2; }, 20s)) << obs.dump();
  const int syncs = obs.count("[ONLINE STATUS SYNC]");
  ASSERT_TRUE(eventually([&] { return obs.count("[ONLINE STATUS SYNC]") > syncs; }, 10s));
  auto lastReport = Clock::now();
  boot.proc->kill();
  ASSERT_TRUE(eventually([&] { return since(lastReport) >= 11.0; }, 12s));
  EXPECT_TRUE(lists(obs, named.peerId)) << "expired before 15 s";
  ASSERT_TRUE(eventually([&] { return !lists(obs, named.peerId); }, 15s)) << obs.dump();
  EXPECT_LE(since(lastReport), 22.0);

  // The unnamed peer was never reported.
  EXPECT_EQ(obs.count(shortId(plain.peerId) + "... is now"), 0);
  EXPECT_EQ(boot.count("[PEER STATUS] Peer " + shortId(plain.peerId)), 0);
}
