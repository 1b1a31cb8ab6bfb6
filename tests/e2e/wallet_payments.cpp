// Domain-sale payments: two bootnodes K1, K2 found in the test DNS, the buyer A and the
// administrator D (its peer ID is the administrator setting of every node). A reports
// payments to the first bootnode it knows; D's notification polls and payments route
// merge every bootnode's orders. The test peer reports in another buyer's name and tries
// to pull as if it were an administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "wallet_support.h"

using namespace wallet_e2e;

namespace {

Json orders(const QNode& k) {
  auto v = readJson(k.data() / "domainpayments.json");
  return v.is_array() ? v : Json::array();
}

std::string notifyBody(const std::string& domain, const std::string& tx, int amount) {
  return Json{{"domain", domain}, {"txHash", tx}, {"amount", amount}}.dump();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(WalletPayments, BootnodesKeepOrdersAndAdministratorsMergeThem) {
  Net net;
  auto scratch = scratch_dir("wallet_payments");
  QNode k1 = makeQNode(net, scratch, "k1", 0x91, 1, 2, true);
  QNode k2 = makeQNode(net, scratch, "k2", 0x92, 1, 3, true);
  QNode a = makeQNode(net, scratch, "a", 0x93, 1, 11);
  QNode d = makeQNode(net, scratch, "d", 0x94, 1, 12);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string tp = identity(0x9F).first;

  Proc dns("dnsmasq", "", dnsRecordArgs("198.18.1.1", 5353, {k1.addr(), k2.addr()}));
  std::map<std::string, std::string> env{{"QUORVANE_DISCOVERY_DOMAIN", "boot.test"},
                                         {"QUORVANE_DNS_RESOLVER", "198.18.1.1:5353"},
                                         {"QUORVANE_ADMIN_PEER_ID", d.peerId},
                                         {"QUORVANE_CHAIN_RPC", "http://127.0.0.1:1"}};
  for (QNode* k : {&k1, &k2}) startNode(*k, "", env);
  for (QNode* k : {&k1, &k2}) ASSERT_TRUE(k->waitLine("[ADMIN] Bootnode started successfully")) << k->dump();
  for (QNode* n : {&a, &d}) startNode(*n, "", env);
  for (QNode* n : {&a, &d}) {
    ASSERT_TRUE(n->waitLine("[BOOTSTRAP] Discovered 2 bootnode(s) from DNS:", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("Portal running at http://127.0.0.1:8080", 30s)) << n->dump();
  }
  // The bootnode A reports to is the first of its bootstrap list, as its log prints it.
  auto lines = a.proc->lines();
  auto listed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  - "); });
  ASSERT_NE(listed, lines.end());
  QNode& first = listed->find(k1.peerId) != std::string::npos ? k1 : k2;
  QNode& second = &first == &k1 ? k2 : k1;

  // The same payment reported twice is one order, under A's own ID.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(api(a, "POST", "/api/domain-payments/notify", notifyBody("alice.tovr", "0xpay1", 1000)),
              Json({{"success", true}}))
        << a.dump();
  }
  ASSERT_EQ(orders(first).size(), 1u) << first.dump();
  EXPECT_EQ(orders(first)[0]["buyerPeerId"], a.peerId);
  EXPECT_EQ(orders(first)[0]["amount"], 1000);
  EXPECT_TRUE(first.waitLine("[DOMAIN PAYMENT] Duplicate txHash 0xpay1, skipping")) << first.dump();
  EXPECT_FALSE(fs::exists(second.data() / "domainpayments.json"));

  // The test peer reports in A's name to the other bootnode: stored under the test peer.
  // Its pull is refused.
  const Json forged = {{"domain", "bob.tovr"}, {"buyerPeerId", a.peerId}, {"buyerWallet", "0xb0b"},
                       {"txHash", "0xpay2"},   {"amount", 500},           {"timestamp", nowMs() + 1000}};
  auto answers = runTestpeer(
      "tp", 0x9F, scratch,
      {Json{{"op", "connect"}, {"addr", second.addr()}},
       Json{{"op", "request"}, {"peer", second.peerId}, {"protocol", "/quorvane/domain-payment/1.0.0"},
            {"payload", forged.dump() + "\n"}},
       Json{{"op", "request"}, {"peer", second.peerId}, {"protocol", "/quorvane/domain-payment-sync/1.0.0"},
            {"payload", "{\"since\":0}\n"}}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1]["reply"], "{\"success\":true}\n");
  EXPECT_EQ(answers[2]["reply"], "{\"error\":\"not authorized\",\"success\":false}\n");
  ASSERT_EQ(orders(second).size(), 1u);
  EXPECT_EQ(orders(second)[0]["buyerPeerId"], tp);

  // Not an administrator: nothing listed, nothing marked.
  EXPECT_EQ(api(a, "GET", "/api/domain-payments"), Json({{"success", true}, {"payments", Json::array()}, {"isAdmin", false}}));
  EXPECT_EQ(api(a, "POST", "/api/domain-payments/mark-seen"),
            Json({{"success", false}, {"error", "Not authorized (not admin)"}}));

  // D's notification polls: two within 30 s start one background merge.
  const auto firstPoll = std::chrono::steady_clock::now();
  EXPECT_EQ(api(d, "GET", "/api/notifications")["success"], true);
  EXPECT_EQ(api(d, "GET", "/api/notifications")["success"], true);
  ASSERT_TRUE(d.waitLine("[DOMAIN PAYMENT SYNC] Background: merged 2 new payments")) << d.dump();
  Json notes = api(d, "GET", "/api/notifications")["notifications"];
  ASSERT_EQ(notes.size(), 2u) << notes.dump();
  std::set<std::string> messages;
  for (const auto& n : notes) {
    EXPECT_EQ(n["type"], "domain_payment");
    EXPECT_EQ(n["title"], "Domain Payment Received");
    messages.insert(n["message"].get<std::string>());
  }
  EXPECT_EQ(messages, (std::set<std::string>{"alice.tovr registered for 1000 TOVR", "bob.tovr registered for 500 TOVR"}));
  auto txs = api(d, "GET", "/api/wallet/transactions")["transactions"];
  ASSERT_EQ(txs.size(), 2u);
  auto alice = std::find_if(txs.begin(), txs.end(), [](const Json& t) { return t["domain"] == "alice.tovr"; });
  ASSERT_NE(alice, txs.end());
  EXPECT_EQ((*alice)["type"], "received");
  EXPECT_EQ((*alice)["amount"], "1000000000000000000000");
  EXPECT_EQ((*alice)["tx_hash"], "0xpay1");

  // The merged list with its totals, sorted newest first; mark-seen flags every order.
  auto listedPayments = api(d, "GET", "/api/domain-payments");
  EXPECT_EQ(listedPayments["isAdmin"], true);
  EXPECT_EQ(listedPayments["totalOrders"], 2);
  EXPECT_EQ(listedPayments["totalDomains"], 2);
  EXPECT_EQ(listedPayments["totalPayments"], 1500);
  ASSERT_EQ(listedPayments["payments"].size(), 2u);
  EXPECT_EQ(listedPayments["payments"][0]["txHash"], "0xpay2");
  EXPECT_EQ(api(d, "POST", "/api/domain-payments/mark-seen"), Json({{"success", true}}));
  for (const auto& o : orders(d)) EXPECT_EQ(o["seen"], true);

  // Twenty reports at once: twenty more orders, none lost.
  {
    std::vector<std::thread> buyers;
    for (int i = 0; i < 20; ++i) {
      buyers.emplace_back([&, i] {
        EXPECT_EQ(api(a, "POST", "/api/domain-payments/notify", notifyBody("n" + std::to_string(i) + ".tovr", "0xmany" + std::to_string(i), 1000)),
                  Json({{"success", true}}));
      });
    }
    for (auto& t : buyers) t.join();
  }
  EXPECT_EQ(orders(first).size(), 21u);

  // With the first bootnode gone, D still merges what the other one holds.
  first.proc->kill();
  const Json late = {{"domain", "carol.tovr"}, {"buyerWallet", "0xc"}, {"txHash", "0xpay3"}, {"amount", 7}, {"timestamp", nowMs()}};
  answers = runTestpeer("tp", 0x9F, scratch,
                        {Json{{"op", "connect"}, {"addr", second.addr()}},
                         Json{{"op", "request"}, {"peer", second.peerId}, {"protocol", "/quorvane/domain-payment/1.0.0"},
                              {"payload", late.dump() + "\n"}}});
  ASSERT_EQ(answers.size(), 2u);
  auto afterKill = api(d, "GET", "/api/domain-payments");
  EXPECT_EQ(afterKill["totalOrders"], 3) << afterKill.dump() << d.dump();
  EXPECT_TRUE(d.waitLine("[DOMAIN PAYMENT SYNC] Merged 1 new payments from bootnodes")) << d.dump();
  // The payments route adds no notifications.
  EXPECT_EQ(api(d, "GET", "/api/notifications")["notifications"].size(), 2u);
  if (std::chrono::steady_clock::now() - firstPoll < 25s) {
    EXPECT_EQ(d.count("[DOMAIN PAYMENT SYNC] Background: merged"), 1) << d.dump();
  }
}
