// User journeys through the web app in Chromium, against real nodes and the dev chain: a
// domain-capable bootnode (named in the DNS record of the bootnode pool, a registrar of
// the name contract), the users' nodes A and B. Each user's browser runs in its own node's
// namespace; the journeys of both users go on at once and meet at marked points:
//   - A registers "alice", B's names list shows it; A writes to B, B accepts and replies,
//     A sees the reply as unread, edits the message, sends a file B downloads intact;
//   - A creates a room, B joins, a message each way, A deletes it;
//   - A claims from the faucet and sends 1.5 tokens to B; B's balance and notification
//     show them;
//   - B's node killed, A writes to B: the message shows failed, never sent.
// The call journey and the page an administrator hides run in the shared network of
// browser_checks.cpp, which has the bootnode's TURN server and an administrator.
#include <gtest/gtest.h>

#include "browser_support.h"
#include "wallet_support.h"

using namespace wallet_e2e;

namespace {

const std::string kFileText = "journey file: bytes that must arrive as they left\n";

std::string steps(const BrowserScript& s) { return s.dump(); }

}  // namespace

TEST(BrowserJourneys, NamesMessagesRoomsWalletAndAFailedSend) {
  if (auto missing = browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
  if (!fs::exists(fs::path(QUORVANE_SOURCE_DIR) / "web" / "package.json")) GTEST_SKIP() << "no web app in this tree";
  Net net;
  auto scratch = scratch_dir("browser_journeys");
  QNode boot = makeQNode(net, scratch, "boot", 0x0c, 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", 0xa2, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0xb2, 1, 12);
  const auto wBoot = walletOf(0x0c), wa = walletOf(0xa2), wb = walletOf(0xb2);

  DevChain dev(scratch, "198.18.1.1",
               {"--registrar", wBoot.address, "--eth-fund", wBoot.address + ",100000000000000000000", "--eth-fund",
                wa.address + ",100000000000000000000"});
  ASSERT_TRUE(dev.started()) << readFile(scratch / "devchain.log");
  Proc dns("dnsmasq", "", dnsRecordArgs("198.18.1.1", 5353, {boot.addr() + "/d"}));
  ASSERT_TRUE(eventually([] {
    return run({"dig", "@198.18.1.1", "-p", "5353", "_dnsaddr.boot.test", "TXT", "+short"}, 3s).out.find("dnsaddr") !=
           std::string::npos;
  }, 10s));
  // A knows B's wallet from its peer file, so the token notice finds B at once (without it
  // the notice waits for the bootnode's next gossip of wallets).
  writeFile(a.data() / "peers.json", Json{{b.peerId, {{"addresses", {b.addr()}}, {"evmAddress", wb.address}}}}.dump());
  auto env = dev.env();
  env["QUORVANE_DISCOVERY_DOMAIN"] = "boot.test";
  env["QUORVANE_DNS_RESOLVER"] = "198.18.1.1:5353";
  startNode(boot, "", env);
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully", 60s)) << boot.dump();
  startNode(a, boot.addr(), env);
  startNode(b, boot.addr(), env);
  for (QNode* n : {&a, &b}) {
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS", 30s)) << n->dump();
  }
  auto dump = [&] { return boot.dump() + a.dump() + b.dump(); };

  const fs::path sync = scratch / "meet";
  fs::create_directories(sync);
  const Json file{{"name", "notes.txt"}, {"text", kFileText}};
  auto sideOf = [&](const std::string& role, const QNode& peer, const std::string& peerWallet, Json journeys) {
    return Json{{"role", role},     {"journeys", journeys}, {"peer", peer.peerId},
                {"peerWallet", peerWallet}, {"file", file}, {"sync", sync.string()}};
  };
  const Json together = Json::array({"dm", "room", "wallet"});
  {
    BrowserScript userA("na", "journeys.mjs", sideOf("a", b, wb.address, together), scratch);
    BrowserScript userB("nb", "journeys.mjs", sideOf("b", a, wa.address, together), scratch);
    auto all = [&] { return steps(userA) + steps(userB) + dump(); };
    auto stepOf = [&](BrowserScript& s, const std::string& journey, const std::string& step,
                      std::chrono::milliseconds t = 240s) {
      return s.waitEvent("step", t, ",\"journey\":\"" + journey + "\",\"step\":\"" + step + "\"");
    };
    // Every journey to its end on both sides (they run at once, so one long wait each).
    for (BrowserScript* s : {&userA, &userB})
      for (const std::string j : {"dm", "room", "wallet"})
        ASSERT_TRUE(stepOf(*s, j, "end")) << j << "\n" << all();

    auto downloaded = stepOf(userB, "dm", "downloaded", 1s);
    ASSERT_TRUE(downloaded);
    EXPECT_TRUE((*downloaded)["same"].get<bool>()) << downloaded->dump();
    EXPECT_EQ((*downloaded)["size"], kFileText.size());
    auto unread = stepOf(userA, "dm", "unread", 1s);
    ASSERT_TRUE(unread);
    EXPECT_NE((*unread)["label"].get<std::string>().find("1"), std::string::npos) << unread->dump();

    auto deleted = stepOf(userA, "room", "deleted", 1s);
    ASSERT_TRUE(deleted);
    EXPECT_FALSE((*deleted)["stillListed"].get<bool>()) << "the creator still lists the deleted room";

    auto before = stepOf(userB, "wallet", "before", 1s), received = stepOf(userB, "wallet", "received", 1s);
    ASSERT_TRUE(before && received);
    EXPECT_TRUE((*before)["balance"].get<std::string>().starts_with("0")) << before->dump();
    EXPECT_TRUE((*received)["balance"].get<std::string>().starts_with("1.5")) << received->dump();
    EXPECT_NE((*received)["note"].get<std::string>().find("1.5 TOVR"), std::string::npos) << received->dump();
    EXPECT_EQ(api(b, "GET", "/api/wallet/balances")["tovr_balance"], "1500000000000000000");
  }

  // B's node dies; A's message to B shows failed, and never sent.
  BrowserScript userA("na", "journeys.mjs", sideOf("a", b, wb.address, Json::array({"offline"})), scratch);
  ASSERT_TRUE(userA.waitEvent("step", 90s, ",\"journey\":\"offline\",\"step\":\"ready\"")) << steps(userA) << dump();
  b.proc->kill();
  std::ofstream(sync / "b-killed").close();
  auto result = userA.waitEvent("step", 150s, ",\"journey\":\"offline\",\"step\":\"result\"");
  ASSERT_TRUE(result) << steps(userA) << dump();
  const Json states = (*result)["states"];
  EXPECT_EQ(states.back(), "failed") << result->dump();
  for (const auto& s : states) EXPECT_NE(s, "sent") << result->dump();
  EXPECT_NE(std::find(states.begin(), states.end(), Json("sending")), states.end()) << result->dump();
  EXPECT_NE((*result)["shown"].get<std::string>().find("failed \u2014 "), std::string::npos) << result->dump();
}
