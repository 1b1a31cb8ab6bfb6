// Domain-sale payment orders on a bootnode: the notice handler, the order file under
// concurrent notices, the administrators' pull, and exact base units of merged orders.

#include "node/wallet/domain_payments.h"

#include <thread>
#include <vector>

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "wallet_fixture.h"

namespace quorvane::node {
namespace {

constexpr const char* kBuyer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kAdmin = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
constexpr const char* kOther = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

class DomainPaymentsTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    node_.dataDir = dir_.string();
    auto s = std::make_shared<SystemSettings>();
    s->adminPeerID = kAdmin;
    node_.settings = s;
  }

  static p2p::JsonRequest request(const char* from, Result<std::string> message) {
    p2p::JsonRequest r;
    r.peer = p2p::PeerId::parse(from).value();
    r.message = std::move(message);
    return r;
  }
  json::Json notify(const char* from, const std::string& body) {
    auto answer = node_.handleDomainPaymentNotification(request(from, body));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ends_with("\n"));
    return json::parse(*answer).value_or(json::Json());
  }
  json::Json pull(const char* from, const std::string& body) {
    auto answer = node_.handleDomainPaymentSync(request(from, body));
    EXPECT_TRUE(answer.has_value());
    return json::parse(*answer).value_or(json::Json());
  }

  Node node_;
};

std::string noticeText(const std::string& tx, const std::string& buyer = kOther, const std::string& amount = "1000",
                       std::int64_t ts = 1'700'000'000'000) {
  return R"({"domain":"alice.tovr","buyerPeerId":")" + buyer + R"(","buyerWallet":"0xw","txHash":")" + tx +
         R"(","amount":)" + amount + R"(,"timestamp":)" + std::to_string(ts) + "}";
}

TEST_F(DomainPaymentsTest, OrdersAreStoredOnceUnderTheSendingPeerNewestFirst) {
  EXPECT_EQ(notify(kBuyer, noticeText("0x1")), json::Json({{"success", true}}));
  EXPECT_EQ(notify(kBuyer, noticeText("0x2", kBuyer, "1000", 1'700'000'000'001)), json::Json({{"success", true}}));
  EXPECT_EQ(notify(kBuyer, noticeText("0x1")), json::Json({{"success", true}}));  // duplicate: success, no write
  auto file = readJson("domainpayments.json");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["txHash"], "0x2");
  EXPECT_EQ(file[1]["buyerPeerId"], kBuyer);  // not the peer the notice named
  EXPECT_EQ(file[1]["seen"], false);
  const std::string orderId = file[1]["orderId"];
  EXPECT_TRUE(orderId.starts_with("ORD-"));
  EXPECT_EQ(orderId.size(), 4u + 19u);
  EXPECT_EQ(mode("domainpayments.json"), 0644u);
  // Field order of a stored order.
  EXPECT_TRUE(read("domainpayments.json").find("\"orderId\"") < read("domainpayments.json").find("\"seen\""));
}

TEST_F(DomainPaymentsTest, UndecodableNoticesAreRefusedWithTheDecoderText) {
  // Null, an empty object and a notice without its transaction would leave empty orders.
  for (const std::string& body : {noticeText("0x1", kBuyer, "1000.5"), std::string(R"({"domain":5})"),
                                  std::string("[1]"), std::string("{"), std::string("null"), std::string("{}"),
                                  noticeText(""), std::string(R"({"txHash":"0x9"})")}) {
    SCOPED_TRACE(body);
    auto a = notify(kBuyer, body);
    EXPECT_EQ(a["success"], false);
    EXPECT_FALSE(a["error"].get<std::string>().empty());
  }
  auto a = node_.handleDomainPaymentNotification(request(kBuyer, std::unexpected(Error("unexpected EOF"))));
  EXPECT_EQ(*a, "{\"error\":\"unexpected EOF\",\"success\":false}\n");
  EXPECT_FALSE(exists("domainpayments.json"));
}

TEST_F(DomainPaymentsTest, ConcurrentNoticesLoseNoOrderAndARewriteKeepsTheMode) {
  ASSERT_TRUE(node_.storeDomainPayment("x.tovr", kBuyer, "", "0xfirst", 1, 1));
  std::filesystem::permissions(dir_ / "domainpayments.json", std::filesystem::perms(0640));
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] { notify(kBuyer, noticeText("0xc" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readJson("domainpayments.json").size(), 21u);
  EXPECT_EQ(mode("domainpayments.json"), 0640u);
}

TEST_F(DomainPaymentsTest, OnlyAdministratorsPullAndGetTheOrdersAfterSince) {
  auto refused = pull(kBuyer, R"({"since":0})");
  EXPECT_EQ(refused, json::Json({{"success", false}, {"error", "not authorized"}}));

  // No orders: "payments" is null.
  EXPECT_EQ(pull(kAdmin, R"({"since":0})"), json::Json({{"success", true}, {"payments", nullptr}}));
  ASSERT_TRUE(node_.storeDomainPayment("a.tovr", kBuyer, "0xw", "0x1", 1000, 100));
  ASSERT_TRUE(node_.storeDomainPayment("b.tovr", kBuyer, "0xw", "0x2", 1000, 200));
  auto all = pull(kAdmin, R"({"since":0})");
  ASSERT_EQ(all["payments"].size(), 2u);
  EXPECT_EQ(all["payments"][0]["txHash"], "0x2");
  auto later = pull(kAdmin, R"({"since":100})");
  ASSERT_EQ(later["payments"].size(), 1u);
  EXPECT_EQ(later["payments"][0]["domain"], "b.tovr");
  // A sub-administrator may pull too; a bad request is answered with the decoder's text.
  node_.applySubAdmins({kOther});
  EXPECT_EQ(pull(kOther, R"({"since":0})")["payments"].size(), 2u);
  EXPECT_EQ(pull(kAdmin, R"({"since":"x"})")["success"], false);
}

TEST(DomainPaymentUnits, WholeTokensScaleExactly) {
  EXPECT_EQ(wholeTokensToBaseUnits(1000), "1000000000000000000000");
  EXPECT_EQ(wholeTokensToBaseUnits(0), "0");
  EXPECT_EQ(wholeTokensToBaseUnits(INT64_MAX), "9223372036854775807000000000000000000");
  EXPECT_EQ(wholeTokensToBaseUnits(INT64_MIN), "-9223372036854775808000000000000000000");
}

}  // namespace
}  // namespace quorvane::node
