// Token transfers on the dev chain: a bootnode K on two segments, the sender A and the
// recipient C on the first, the recipient B on the second (A cannot reach it, so its
// notices go through K). The test reads the chain itself. Covers the send route and its
// checks, the notice direct and relayed, parallel sends, the faucet, forged notices from
// the test peer, and a relay to a recipient that is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "chain/bytes.h"
#include "chain/rpc.h"
#include "chain/u256.h"
#include "wallet_support.h"

using namespace wallet_e2e;
namespace chain = quorvane::chain;
using chain::U256;

namespace {

const U256 kToken = U256(1'000'000'000'000'000'000ull);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string sendBody(const std::string& to, const std::string& amount, const std::string& message = "") {
  return Json{{"to", to}, {"amount", amount}, {"to_domain", ""}, {"message", message}}.dump();
}

struct Chain {
  std::string url, token;
  quorvane::Context ctx() const { return quorvane::Context::background().with_timeout(30s); }
  U256 balance(const std::string& who) const {
    return chain::GetERC20Balance(ctx(), url, token, who).value_or(U256::max());
  }
  // Status of the receipt once mined (waits up to 20 s), -1 when none came.
  int receipt(const std::string& hash) const {
    auto client = chain::RpcClient::dial(url).value();
    auto h = chain::hash_from_hex(hash);
    if (!h) return -1;
    int status = -1;
    eventually(
        [&] {
          auto r = client->transaction_receipt(ctx(), *h);
          if (r && r->has_value()) status = static_cast<int>((*r)->status);
          return status >= 0;
        },
        20s);
    return status;
  }
  // The amount word of a token transfer's input, as decimal text.
  std::string transferred(const std::string& hash) const {
    auto client = chain::RpcClient::dial(url).value();
    auto tx = client->call(ctx(), "eth_getTransactionByHash", Json::array({hash}));
    if (!tx || !tx->is_object()) return "";
    std::string input = tx->value("input", "");
    if (input.size() < 64) return "";
    return U256::from_hex(input.substr(input.size() - 64)).value_or(U256()).to_decimal();
  }
  std::uint64_t nonce(const std::string& who) const {
    auto client = chain::RpcClient::dial(url).value();
    return client->pending_nonce(ctx(), chain::address_from_text_lenient(who)).value_or(~0ull);
  }
};

}  // namespace

TEST(WalletTransfer, SendNoticeRelayFaucetAndForgedNotices) {
  Net net;
  auto scratch = scratch_dir("wallet_transfer");
  QNode k = makeQNode(net, scratch, "k", 0x81, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "a", 0x82, 1, 11);
  QNode c = makeQNode(net, scratch, "c", 0x83, 1, 12);
  QNode b = makeQNode(net, scratch, "b", 0x84, 2, 13);
  net.add_host("tp");
  (void)net.attach("tp", 2, 40);
  const auto wa = walletOf(0x82), wb = walletOf(0x84), wc = walletOf(0x83);
  const std::string kOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + k.peerId;

  DevChain dev(scratch, "198.18.1.1",
               {"--token-fund", wa.address + ",10000000000000000000000000", "--eth-fund",
                wa.address + ",100000000000000000000", "--eth-fund", wc.address + ",10000000000000000000"});
  ASSERT_TRUE(dev.started()) << readFile(scratch / "devchain.log");
  const Chain ch{dev.url(), dev.contract("token")};

  // A has its own name and knows B's and C's wallets.
  writeFile(a.data() / "mydomain.json", Json{{"domain", "alice.tovr"}, {"peer_id", a.peerId}}.dump());
  writeFile(a.data() / "peers.json",
            Json{{b.peerId, {{"addresses", {b.addr()}}, {"evmAddress", wb.address}}},
                 {c.peerId, {{"addresses", {c.addr()}}, {"evmAddress", wc.address}}}}
                .dump());
  auto closedChain = dev.env();
  closedChain["QUORVANE_CHAIN_RPC"] = "http://127.0.0.1:1";

  startNode(k, "", dev.env());
  ASSERT_TRUE(k.waitLine("[ADMIN] Bootnode started successfully")) << k.dump();
  startNode(a, k.addr(), dev.env());
  startNode(c, k.addr(), dev.env());
  startNode(b, kOnSegment2, closedChain);
  for (QNode* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("Portal running at http://127.0.0.1:8080", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n->dump();
  }
  EXPECT_EQ(http("c", "GET", "http://127.0.0.1:8080/api/wallet/transactions").body,
            "{\"success\":true,\"transactions\":[]}\n");
  EXPECT_EQ(api(b, "GET", "/api/wallet/balances"),
            Json({{"success", true}, {"tovr_balance", "0"}, {"eth_balance", "0"}, {"usdc_balance", "0"}}));
  EXPECT_EQ(api(a, "GET", "/api/wallet")["address"], wa.address);

  // A direct send with a note, the address typed in lower case.
  const U256 cBefore = ch.balance(wc.address);
  auto sent = api(a, "POST", "/api/wallet/send-tokens", sendBody(lower(wc.address), "1.5", "thanks"));
  ASSERT_EQ(sent["success"], true) << sent.dump() << a.dump();
  const std::string hash = sent["txHash"];
  EXPECT_EQ(ch.receipt(hash), 1);
  EXPECT_EQ(ch.balance(wc.address), cBefore + U256(1'500'000'000'000'000'000ull));
  auto aTxs = api(a, "GET", "/api/wallet/transactions")["transactions"];
  ASSERT_FALSE(aTxs.empty());
  EXPECT_EQ(aTxs[0]["type"], "sent");
  EXPECT_EQ(aTxs[0]["amount"], "1500000000000000000");
  EXPECT_EQ(aTxs[0]["address"], lower(wc.address));
  EXPECT_TRUE(a.waitLine("[TX GOSSIP] Successfully notified peer about transaction (direct)")) << a.dump();
  Json cTxs;
  ASSERT_TRUE(eventually([&] { return (cTxs = api(c, "GET", "/api/wallet/transactions")["transactions"]).size() == 1; }, 10s));
  EXPECT_EQ(cTxs[0]["type"], "received");
  EXPECT_EQ(cTxs[0]["address"], wa.address);
  EXPECT_EQ(cTxs[0]["tx_hash"], hash);
  EXPECT_EQ(quorvane::json::parse_time(cTxs[0]["timestamp"].get<std::string>()).value(),
            quorvane::json::parse_time(aTxs[0]["timestamp"].get<std::string>()).value());
  auto notes = api(c, "GET", "/api/notifications")["notifications"];
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["message"], "Received tokens from alice.tovr: \"thanks\"");
  EXPECT_EQ(notes[0]["read"], false);
  EXPECT_EQ(api(c, "POST", "/api/notifications/read", Json{{"id", notes[0]["id"]}}.dump()), Json({{"success", true}}));
  EXPECT_TRUE(api(c, "GET", "/api/notifications")["notifications"].empty());
  EXPECT_EQ(api(c, "POST", "/api/notifications/clear"), Json({{"success", true}}));
  EXPECT_EQ(readFile(c.data() / "notifications.json"), "[]");

  // B is out of A's reach: the notice goes through K, and B records it once.
  auto relayed = api(a, "POST", "/api/wallet/send-tokens", sendBody(wb.address, "0.25"));
  ASSERT_EQ(relayed["success"], true) << relayed.dump();
  EXPECT_TRUE(a.waitLine("[TX GOSSIP] Direct connection failed, trying relay")) << a.dump();
  EXPECT_TRUE(a.waitLine("[TX GOSSIP] Successfully sent transaction notification via relay")) << a.dump();
  EXPECT_TRUE(k.waitLine("[TX RELAY] Successfully relayed transaction notification")) << k.dump();
  EXPECT_TRUE(b.waitLine("[TX NOTIFICATION] Saved received transaction and created notification")) << b.dump();
  EXPECT_EQ(api(b, "GET", "/api/wallet/transactions")["transactions"].size(), 1u);
  EXPECT_EQ(api(b, "GET", "/api/notifications")["notifications"][0]["message"], "Received tokens from alice.tovr");

  // Five sends at once from one wallet: five transactions, all mined.
  const U256 cBeforeFive = ch.balance(wc.address);
  std::vector<std::string> hashes(5);
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < 5; ++i) {
      senders.emplace_back([&, i] {
        auto r = api(a, "POST", "/api/wallet/send-tokens", sendBody(wc.address, "0." + std::to_string(i + 1)));
        hashes[i] = r.value("txHash", "");
      });
    }
    for (auto& t : senders) t.join();
  }
  for (const auto& h : hashes) {
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(ch.receipt(h), 1) << h;
  }
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 5u);
  EXPECT_EQ(ch.balance(wc.address), cBeforeFive + U256(1'500'000'000'000'000'000ull));
  aTxs = api(a, "GET", "/api/wallet/transactions")["transactions"];
  for (const auto& h : hashes) {
    EXPECT_TRUE(std::any_of(aTxs.begin(), aTxs.end(), [&](const Json& t) { return t["tx_hash"] == h && t["type"] == "sent"; }));
  }

  // The amount as typed, exactly; refusals before the nonce is touched. The recipient is
  // nobody's wallet here, so no notice goes out.
  const std::string nobody = "0x00000000000000000000000000000000000000aa";
  for (auto [amount, units] : {std::pair{"2.1", "2100000000000000000"}, {"0.13", "130000000000000000"},
                               {"1234567.890123456789", "1234567890123456789000000"}, {"1e-19", "0"}}) {
    SCOPED_TRACE(amount);
    auto r = api(a, "POST", "/api/wallet/send-tokens", sendBody(nobody, amount));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(ch.receipt(r["txHash"]), 1);
    EXPECT_EQ(ch.transferred(r["txHash"]), units);
  }
  const auto nonceBefore = ch.nonce(wa.address);
  const std::pair<std::string, std::string> refused[] = {
      {sendBody(nobody, "abc"), "Invalid amount format"},
      {sendBody(nobody, ""), "Invalid amount format"},
      {sendBody(nobody, "1.5x"), "Invalid amount format"},
      {sendBody(nobody, "Inf"), "Invalid amount format"},
      {sendBody(nobody, "1e999999999"), "Invalid amount format"},
      {Json{{"to", nobody}, {"amount", 1.5}}.dump(), "Invalid request body"},
      {sendBody("0x1234", "1"), "invalid recipient address"},
      {"amount=1", "Invalid request body"},
  };
  for (const auto& [body, error] : refused) {
    SCOPED_TRACE(body);
    EXPECT_EQ(api(a, "POST", "/api/wallet/send-tokens", body), Json({{"success", false}, {"error", error}}));
  }
  auto negative = api(a, "POST", "/api/wallet/send-tokens", sendBody(nobody, "-1"));
  EXPECT_TRUE(negative.value("error", "").starts_with("failed to pack transfer call: ")) << negative.dump();
  EXPECT_EQ(ch.nonce(wa.address), nonceBefore);
  EXPECT_EQ(http("a", "GET", "http://127.0.0.1:8080/api/wallet/send-tokens").status, 405);
  auto getClaim = http("a", "GET", "http://127.0.0.1:8080/api/faucet/claim");
  EXPECT_EQ(getClaim.status, 200);
  EXPECT_EQ(getClaim.body, "{\"error\":\"method not allowed\",\"success\":false}\n");

  // The faucet: C has never claimed; after one claim it is no longer available.
  auto status = api(c, "GET", "/api/faucet/status");
  EXPECT_EQ(status["available"], true) << status.dump();
  EXPECT_EQ(status["has_claimed"], false);
  auto claim = api(c, "POST", "/api/faucet/claim");
  ASSERT_EQ(claim["success"], true) << claim.dump();
  EXPECT_EQ(ch.receipt(claim["txHash"]), 1);
  status = api(c, "GET", "/api/faucet/status");
  EXPECT_EQ(status["has_claimed"], true);
  EXPECT_EQ(status["available"], false);
  auto again = api(c, "POST", "/api/faucet/claim");
  EXPECT_TRUE(again.value("error", "").starts_with("failed to estimate gas (may have already claimed): ")) << again.dump();

  // Forged notices from the test peer: nothing is recorded on B.
  const std::string tp = identity(0x8F).first;
  const std::string forged = Json{{"amount", "5"}, {"tx_hash", "0xforged"}, {"from_peer", a.peerId},
                                  {"from_domain", "alice.tovr"}, {"from_wallet", wa.address},
                                  {"timestamp", "2026-01-01T00:00:00Z"}}
                                 .dump();
  Json envelope = quorvane::json::parse(forged).value();
  envelope["target_peer_id"] = b.peerId;
  const char* txProto = "/quorvane/transaction/1.0.0";
  std::vector<Json> script{
      Json{{"op", "connect"}, {"addr", b.addr()}},
      Json{{"op", "connect"}, {"addr", kOnSegment2}},
      Json{{"op", "push"}, {"peer", b.peerId}, {"protocol", txProto}, {"payload", forged + "\n"}},
      Json{{"op", "request"}, {"peer", k.peerId}, {"protocol", "/quorvane/txrelay/1.0.0"}, {"payload", envelope.dump() + "\n"}},
      Json{{"op", "push"}, {"peer", b.peerId}, {"protocol", txProto}, {"payload", "{\"amount\": [1\n"}},
      Json{{"op", "endless"}, {"peer", b.peerId}, {"protocol", txProto}, {"prefix", "{\"amount\":\""}, {"bytes", 2 << 20}},
  };
  // The test peer's own notice, direct and through K: B records it once.
  Json twice = quorvane::json::parse(forged).value();
  twice["from_peer"] = tp;
  twice["tx_hash"] = "0xtwice";
  Json twiceEnvelope = twice;
  twiceEnvelope["target_peer_id"] = b.peerId;
  script.push_back(Json{{"op", "push"}, {"peer", b.peerId}, {"protocol", txProto}, {"payload", twice.dump() + "\n"}});
  script.push_back(Json{{"op", "request"}, {"peer", k.peerId}, {"protocol", "/quorvane/txrelay/1.0.0"},
                        {"payload", twiceEnvelope.dump() + "\n"}});
  auto answers = runTestpeer("tp", 0x8F, scratch, script, 60s);
  ASSERT_EQ(answers.size(), script.size());
  for (const auto& ans : answers) {
    EXPECT_EQ(ans["ok"], true) << ans.dump();
    if (ans["op"] != "connect") {
      EXPECT_EQ(ans["closed"], true) << ans.dump();
    }
  }
  EXPECT_EQ(answers[3]["reply"], "{\"error\":\"from_peer does not match sender\",\"success\":false}\n");
  EXPECT_LT(answers[5]["sent"].get<int>(), 2 << 20);
  EXPECT_TRUE(b.waitLine("[TX NOTIFICATION] Dropped notice from " + shortId(tp))) << b.dump();
  EXPECT_TRUE(b.waitLine("[TX NOTIFICATION] Failed to decode: ")) << b.dump();
  EXPECT_EQ(b.count("[TX NOTIFICATION] Failed to decode: "), 2) << b.dump();
  EXPECT_EQ(answers[7]["reply"], "{\"success\":true}\n");
  ASSERT_TRUE(eventually([&] { return b.count("[TX NOTIFICATION] Saved received transaction") == 3; }, 10s)) << b.dump();
  auto bTxs = api(b, "GET", "/api/wallet/transactions")["transactions"];
  ASSERT_EQ(bTxs.size(), 2u) << bTxs.dump();
  EXPECT_EQ(bTxs[0]["tx_hash"], "0xtwice");
  EXPECT_EQ(api(b, "GET", "/api/notifications")["notifications"].size(), 2u);
  EXPECT_EQ(b.count("0xforged"), 0);

  // B is gone: the relay fails on K and A, and only A's own history has the send.
  b.proc->kill();
  EXPECT_EQ(api(a, "POST", "/api/wallet/send-tokens", sendBody(wb.address, "0.01"))["success"], true);
  EXPECT_TRUE(a.waitLine("[TX GOSSIP] Relay also failed: relay failed: failed to reach target peer", 30s)) << a.dump();
  EXPECT_TRUE(k.waitLine("[TX RELAY ERROR] Failed to open stream to target: ")) << k.dump();
}
