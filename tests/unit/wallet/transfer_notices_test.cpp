// Receiving token-transfer notices: who may send them, what gets recorded, duplicates.

#include <gtest/gtest.h>

#include "node/core/node.h"
#include "node/wallet/stores.h"
#include "p2p/host.h"
#include "wallet_fixture.h"

namespace quorvane::node {
namespace {

constexpr const char* kAlice = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kBootnode = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
constexpr const char* kMallory = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

class TransferNoticesTest : public testing::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    node_.dataDir = dir_.string();
    node_.transactions = std::make_shared<TransactionsManager>(dir_.string());
    node_.notifications = std::make_shared<NotificationsManager>(dir_.string());
    node_.BootnodePeerIDs = {kBootnode};
  }
  void deliver(const char* from, Result<std::string> text) {
    p2p::JsonRequest r;
    r.peer = p2p::PeerId::parse(from).value();
    r.message = std::move(text);
    EXPECT_FALSE(node_.handleTransactionNotification(std::move(r)).has_value());  // never answered
  }
  Node node_;
};

std::string notice(const std::string& hash, const std::string& message = "thanks", const std::string& from = kAlice) {
  std::string m = message.empty() ? "" : R"("message":")" + message + R"(",)";
  return R"({"amount":"1500000000000000000","tx_hash":")" + hash + R"(","from_peer":")" + from +
         R"(","from_domain":"alice.tovr","from_wallet":"0xA11CE",)" + m + R"("timestamp":"2026-01-02T03:04:05.5Z"})";
}

TEST_F(TransferNoticesTest, ANoticeFromItsSenderIsRecordedOnceWithItsTimeStamp) {
  deliver(kAlice, notice("0x1"));
  deliver(kBootnode, notice("0x1"));  // the relayed copy of the same transfer
  auto txs = node_.transactions->GetAllTransactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].type, "received");
  EXPECT_EQ(txs[0].amount, "1500000000000000000");
  EXPECT_EQ(txs[0].address, "0xA11CE");
  EXPECT_EQ(txs[0].domain, "alice.tovr");
  EXPECT_EQ(txs[0].message, "thanks");
  EXPECT_EQ(txs[0].timestamp, json::parse_time("2026-01-02T03:04:05.5Z").value());
  auto notes = node_.notifications->GetUnreadNotifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].type, "token_received");
  EXPECT_EQ(notes[0].title, "Tokens Received");
  EXPECT_EQ(notes[0].message, "Received tokens from alice.tovr: \"thanks\"");
  EXPECT_EQ(notes[0].from_peer, kAlice);
  EXPECT_EQ(notes[0].id.size(), 19u);
  EXPECT_NE(notes[0].timestamp, txs[0].timestamp);  // the time of receipt
}

TEST_F(TransferNoticesTest, AnEmptyNoteGivesThePlainText) {
  deliver(kAlice, notice("0x2", ""));
  EXPECT_EQ(node_.notifications->GetUnreadNotifications().at(0).message, "Received tokens from alice.tovr");
}

TEST_F(TransferNoticesTest, ForgedAndMalformedNoticesRecordNothing) {
  deliver(kMallory, notice("0x3"));  // names Alice, comes from Mallory
  for (const std::string& bad : {std::string("{"), std::string("[]"), std::string(R"({"amount":5})"),
                                 std::string(R"({"timestamp":"yesterday"})")}) {
    deliver(kAlice, bad);
  }
  deliver(kAlice, std::unexpected(Error("json message exceeds 1048576 bytes")));
  EXPECT_TRUE(node_.transactions->GetAllTransactions().empty());
  EXPECT_TRUE(node_.notifications->GetUnreadNotifications().empty());
  EXPECT_FALSE(exists("transactions.json"));
}

TEST_F(TransferNoticesTest, ARelayEnvelopeMustComeFromItsSender) {
  p2p::JsonRequest r;
  r.peer = p2p::PeerId::parse(kMallory).value();
  r.message = R"({"target_peer_id":")" + std::string(kBootnode) + R"(",)" + notice("0x4").substr(1);
  auto answer = node_.handleTransactionRelay(std::move(r));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "{\"error\":\"from_peer does not match sender\",\"success\":false}\n");
}

}  // namespace
}  // namespace quorvane::node
