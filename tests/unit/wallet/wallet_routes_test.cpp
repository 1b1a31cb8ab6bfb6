// The wallet routes over a bare node (no host) and a scripted chain endpoint: amount and
// recipient checks before any chain call, the faucet threshold, answers and refusals.

#include <algorithm>
#include <atomic>
#include <cctype>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../chain/fake_rpc.h"
#include "chain/bytes.h"
#include "chain/u256.h"
#include "chain/wallet.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "node/wallet/stores.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "wallet_fixture.h"

namespace quorvane::portal {
namespace {

using chain::U256;

constexpr const char* kToken = "0x1111111111111111111111111111111111111111";
constexpr const char* kFaucet = "0x2222222222222222222222222222222222222222";
constexpr const char* kBob = "0xb0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string word(const U256& v) { return chain::to_hex0x(v.to_be_bytes()); }

const U256 kThousandTokens = *U256::checked_mul(U256(1000), 1'000'000'000'000'000'000ull);

class WalletRoutes : public node::testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    node_.dataDir = dir_.string();
    auto s = std::make_shared<node::SystemSettings>();
    s->chainRPC = rpc_.url();
    s->tokenContract = kToken;
    s->faucetContract = kFaucet;
    node_.settings = s;
    std::vector<std::uint8_t> raw(64, 7);
    node_.wallet = std::make_shared<chain::WalletInfo>(chain::deriveEVMWallet(raw).value());
    node_.transactions = std::make_shared<node::TransactionsManager>(dir_.string());
    node_.notifications = std::make_shared<node::NotificationsManager>(dir_.string());

    rpc_.on("eth_call", [this](const json::Json& p) -> json::Json {
      const std::string to = lower(p[0]["to"]);
      const std::string data = lower(p[0]["data"]);
      if (to == kFaucet) return word(U256(claimed_.load() ? 1 : 0));
      if (data.find(lower(kFaucet).substr(2)) != std::string::npos) return word(faucetBalance_);
      return word(U256(42));
    });
    rpc_.on("eth_getTransactionCount", [](const json::Json&) { return json::Json("0x0"); });
    rpc_.on("eth_gasPrice", [](const json::Json&) { return json::Json("0x1"); });
    rpc_.on("eth_chainId", [](const json::Json&) { return json::Json("0x539"); });
    rpc_.on("eth_estimateGas", [](const json::Json&) { return json::Json("0x5208"); });
    rpc_.on("eth_sendRawTransaction", [](const json::Json&) { return json::Json("0x" + std::string(64, 'a')); });
    rpc_.on("eth_getBalance", [](const json::Json&) { return json::Json("0x10"); });

    browser_ = std::make_unique<WebBrowser>(WebBrowser::ForNode(node_, nullptr));
    server_ = std::move(PortalServer::Listen(*browser_, {.port = 0}).value());
    server_->Start();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    cli_->set_read_timeout(10);
  }

  json::Json postJson(const std::string& path, const std::string& body) {
    auto r = cli_->Post(path, body, "application/json");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    return json::parse(r->body).value_or(json::Json());
  }
  json::Json getJson(const std::string& path) {
    auto r = cli_->Get(path);
    EXPECT_TRUE(r);
    return json::parse(r->body).value_or(json::Json());
  }
  // The amount word of the last transfer the endpoint was asked to estimate.
  std::string lastTransferAmount() {
    for (auto calls = rpc_.calls(); !calls.empty(); calls.pop_back()) {
      if (calls.back().method != "eth_estimateGas") continue;
      std::string data = calls.back().params[0]["data"];
      return U256::from_hex(data.substr(data.size() - 64)).value().to_decimal();
    }
    return "";
  }

  chain::fakes::FakeRpc rpc_;
  std::atomic<bool> claimed_{false};
  U256 faucetBalance_ = kThousandTokens;
  node::Node node_;
  std::unique_ptr<WebBrowser> browser_;
  std::unique_ptr<PortalServer> server_;
  std::unique_ptr<httplib::Client> cli_;
};

std::string sendBody(const std::string& amount, const std::string& to = kBob) {
  return R"({"to":")" + to + R"(","amount":")" + amount + R"(","to_domain":"bob.tovr","message":"hi"})";
}

TEST_F(WalletRoutes, SendTokensChecksTheRequestBeforeAnyChainCall) {
  struct Row {
    std::string body;
    std::string error;
  };
  const Row refused[] = {
      {sendBody("abc"), "Invalid amount format"},
      {sendBody(""), "Invalid amount format"},
      {sendBody("1.5x"), "Invalid amount format"},
      {sendBody("Inf"), "Invalid amount format"},
      {sendBody("1e999999999"), "Invalid amount format"},
      {R"({"to":")" + std::string(kBob) + R"(","amount":1.5})", "Invalid request body"},
      {"not json", "Invalid request body"},
      {sendBody("1", "0x1234"), "invalid recipient address"},
      {sendBody("1", "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0"), "invalid recipient address"},
      {sendBody("1", "0xg0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0"), "invalid recipient address"},
      {sendBody("1", ""), "invalid recipient address"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(postJson("/api/wallet/send-tokens", row.body),
              json::Json({{"success", false}, {"error", row.error}}));
  }
  EXPECT_EQ(rpc_.calls().size(), 0u);

  // A negative amount fails at the transfer's encoding, before the nonce is read.
  auto negative = postJson("/api/wallet/send-tokens", sendBody("-1"));
  EXPECT_EQ(negative["success"], false);
  EXPECT_TRUE(negative["error"].get<std::string>().starts_with("failed to pack transfer call: "));
  EXPECT_EQ(rpc_.count("eth_getTransactionCount"), 0u);
  EXPECT_TRUE(node_.transactions->GetAllTransactions().empty());
}

TEST_F(WalletRoutes, SendTokensSendsTheExactAmountAndRecordsIt) {
  const std::pair<const char*, const char*> rows[] = {
      {"2.1", "2100000000000000000"},
      {"0.13", "130000000000000000"},
      {"1234567890.123456789", "1234567890123456789000000000"},
      {"1e-19", "0"},
  };
  for (auto [amount, units] : rows) {
    SCOPED_TRACE(amount);
    auto answer = postJson("/api/wallet/send-tokens", sendBody(amount, "0XB0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0"));
    EXPECT_EQ(answer, json::Json({{"success", true}, {"txHash", "0x" + std::string(64, 'a')}}));
    EXPECT_EQ(lastTransferAmount(), units);
  }
  // Every send got the same hash from the fake endpoint: the store keeps the first.
  auto list = getJson("/api/wallet/transactions")["transactions"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["type"], "sent");
  EXPECT_EQ(list[0]["amount"], "2100000000000000000");
  EXPECT_EQ(list[0]["address"], "0XB0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0");
  EXPECT_EQ(list[0]["domain"], "bob.tovr");
  EXPECT_EQ(list[0]["message"], "hi");
}

TEST_F(WalletRoutes, WrongMethodsAndEmptyHistory) {
  auto send = cli_->Get("/api/wallet/send-tokens");
  EXPECT_EQ(send->status, 405);
  EXPECT_EQ(send->body, "Method not allowed\n");
  auto claim = cli_->Get("/api/faucet/claim");
  EXPECT_EQ(claim->status, 200);
  EXPECT_EQ(claim->body, "{\"error\":\"method not allowed\",\"success\":false}\n");
  EXPECT_EQ(cli_->Post("/api/wallet/transactions", "", "text/plain")->status, 405);
  EXPECT_EQ(cli_->Get("/api/wallet/transactions")->body, "{\"success\":true,\"transactions\":[]}\n");
  EXPECT_EQ(cli_->Get("/api/notifications")->body, "{\"notifications\":[],\"success\":true}\n");
  EXPECT_EQ(rpc_.calls().size(), 0u);
}

TEST_F(WalletRoutes, FaucetIsAvailableFromExactlyOneClaimsWorthUntilClaimed) {
  struct Row {
    U256 balance;
    bool claimed;
    bool available;
  };
  const Row rows[] = {{kThousandTokens, false, true}, {kThousandTokens - U256(1), false, false},
                      {kThousandTokens, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.balance.to_decimal() + (row.claimed ? " claimed" : ""));
    faucetBalance_ = row.balance;
    claimed_ = row.claimed;
    EXPECT_EQ(getJson("/api/faucet/status"), json::Json({{"success", true},
                                                         {"balance", row.balance.to_decimal()},
                                                         {"has_claimed", row.claimed},
                                                         {"available", row.available}}));
  }
  EXPECT_EQ(getJson("/api/wallet/token-balance"), json::Json({{"success", true}, {"balance", "42"}}));
  EXPECT_EQ(getJson("/api/wallet/balances"),
            json::Json({{"success", true}, {"tovr_balance", "42"}, {"eth_balance", "16"}, {"usdc_balance", "0"}}));
  EXPECT_EQ(getJson("/api/wallet")["address"], node_.wallet->address);
}

TEST_F(WalletRoutes, AnUnreachableChainReadsAsZeroBalancesAndPrefixedFaucetErrors) {
  std::const_pointer_cast<node::SystemSettings>(node_.settings)->chainRPC = "http://127.0.0.1:1";
  EXPECT_EQ(getJson("/api/wallet/balances"),
            json::Json({{"success", true}, {"tovr_balance", "0"}, {"eth_balance", "0"}, {"usdc_balance", "0"}}));
  auto status = getJson("/api/faucet/status");
  EXPECT_EQ(status["success"], false);
  EXPECT_TRUE(status["error"].get<std::string>().starts_with("failed to check faucet balance: "));
  EXPECT_EQ(getJson("/api/wallet/token-balance")["success"], false);
}

TEST_F(WalletRoutes, NotificationRoutes) {
  ASSERT_TRUE(node_.notifications->AddNotification({.id = "n1", .type = "token_received", .title = "T", .message = "M"}));
  auto unknown = cli_->Post("/api/notifications/read", R"({"id":"zz"})", "application/json");
  EXPECT_EQ(unknown->body, "{\"error\":\"notification not found\",\"success\":false}\n");
  EXPECT_NE(unknown->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(cli_->Post("/api/notifications/read", "nope", "application/json")->body,
            "{\"error\":\"invalid request\",\"success\":false}\n");
  EXPECT_EQ(postJson("/api/notifications/read", R"({"id":"n1"})"), json::Json({{"success", true}}));
  EXPECT_TRUE(getJson("/api/notifications")["notifications"].empty());
  EXPECT_EQ(postJson("/api/notifications/clear", ""), json::Json({{"success", true}}));
  EXPECT_EQ(read("notifications.json"), "[]");
  EXPECT_EQ(cli_->Get("/api/notifications/clear")->status, 405);
  // Payments: an ordinary node lists nothing and may not mark anything seen.
  EXPECT_EQ(cli_->Get("/api/domain-payments")->body, "{\"isAdmin\":false,\"payments\":[],\"success\":true}\n");
  EXPECT_EQ(postJson("/api/domain-payments/mark-seen", ""),
            json::Json({{"success", false}, {"error", "Not authorized (not admin)"}}));
  EXPECT_EQ(cli_->Get("/api/domain-payments/notify")->body, "method not allowed\n");
  EXPECT_EQ(postJson("/api/domain-payments/notify", R"({"domain":"a.tovr","txHash":"0x1","amount":1.5})")["error"]
                .get<std::string>()
                .substr(0, 17),
            "Invalid request: ");
}

}  // namespace
}  // namespace quorvane::portal
