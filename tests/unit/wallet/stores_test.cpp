// The wallet history and notification stores: caps, duplicates, identifiers, files.

#include "node/wallet/stores.h"

#include <thread>
#include <vector>

#include "wallet_fixture.h"

namespace quorvane::node {
namespace {

using testing::DataDirTest;
using StoresTest = DataDirTest;

Transaction tx(const std::string& hash, const std::string& amount = "1") {
  return Transaction{.type = "sent", .amount = amount, .address = "0xabc", .domain = "bob.tovr", .tx_hash = hash,
                     .message = "", .timestamp = json::SysTime(std::chrono::seconds(1'700'000'000))};
}

Notification note(const std::string& hash, const std::string& id = "") {
  return Notification{.id = id, .type = "token_received", .title = "Tokens Received", .message = "m", .tx_hash = hash};
}

TEST_F(StoresTest, CapsDropTheOldestAndFilesGetTheirModes) {
  TransactionsManager txs(dir_.string());
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(txs.AddTransaction(tx("0x" + std::to_string(i))));
  auto all = txs.GetAllTransactions();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().tx_hash, "0x100");
  EXPECT_EQ(all.back().tx_hash, "0x1");
  EXPECT_EQ(readJson("transactions.json").size(), 100u);
  EXPECT_EQ(mode("transactions.json"), 0600u);

  NotificationsManager notes(dir_.string());
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(notes.AddNotification(note("0x" + std::to_string(i))));
  auto list = notes.GetAllNotifications(0);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().tx_hash, "0x50");
  EXPECT_EQ(list.back().tx_hash, "0x1");
  EXPECT_EQ(mode("notifications.json"), 0644u);
}

TEST_F(StoresTest, AKnownTxHashIsASuccessThatChangesNothingAnEmptyOneIsNeverKnown) {
  TransactionsManager txs(dir_.string());
  ASSERT_TRUE(txs.AddTransaction(tx("0xaa", "1")));
  const std::string before = read("transactions.json");
  EXPECT_TRUE(txs.AddTransaction(tx("0xaa", "2")));
  EXPECT_EQ(read("transactions.json"), before);
  ASSERT_TRUE(txs.AddTransaction(tx("")));
  ASSERT_TRUE(txs.AddTransaction(tx("")));
  EXPECT_EQ(txs.GetAllTransactions().size(), 3u);
  EXPECT_EQ(txs.GetAllTransactions().back().amount, "1");

  NotificationsManager notes(dir_.string());
  ASSERT_TRUE(notes.AddNotification(note("0xaa")));
  EXPECT_TRUE(notes.AddNotification(note("0xaa")));
  ASSERT_TRUE(notes.AddNotification(note("")));
  ASSERT_TRUE(notes.AddNotification(note("")));
  EXPECT_EQ(notes.GetAllNotifications(0).size(), 3u);
}

TEST_F(StoresTest, NotificationIdsAndTimesAreFilledOnlyWhenEmpty) {
  NotificationsManager notes(dir_.string());
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(notes.AddNotification(note("", "")));
  ASSERT_TRUE(notes.AddNotification(note("", "mine")));
  auto list = notes.GetAllNotifications(0);
  EXPECT_EQ(list[0].id, "mine");
  EXPECT_EQ(list[1].id.size(), 19u);
  EXPECT_EQ(list[1].id.find_first_not_of("0123456789"), std::string::npos);
  ASSERT_TRUE(list[1].timestamp.has_value());
  EXPECT_GE(*list[1].timestamp, before);
}

TEST_F(StoresTest, MarkReadAndClear) {
  NotificationsManager notes(dir_.string());
  EXPECT_EQ(notes.MarkAsRead("nope").error().message(), "notification not found");
  EXPECT_FALSE(exists("notifications.json"));
  ASSERT_TRUE(notes.AddNotification(note("0x1", "a")));
  ASSERT_TRUE(notes.AddNotification(note("0x2", "b")));
  ASSERT_TRUE(notes.MarkAsRead("a"));
  ASSERT_TRUE(notes.MarkAsRead("a"));  // already read: still a success, file rewritten
  auto unread = notes.GetUnreadNotifications();
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].id, "b");
  EXPECT_EQ(notes.GetUnreadCount(), 1);
  EXPECT_EQ(readJson("notifications.json")[1]["read"], true);
  ASSERT_TRUE(notes.ClearAll());
  EXPECT_EQ(read("notifications.json"), "[]");
  EXPECT_TRUE(notes.GetUnreadNotifications().empty());
}

TEST_F(StoresTest, RecordsKeepTheirFieldOrderAndLeaveOutEmptyFields) {
  auto t = tx("0x1");
  EXPECT_EQ(json::compact(t.toJson()),
            R"({"type":"sent","amount":"1","address":"0xabc","domain":"bob.tovr","tx_hash":"0x1",)"
            R"("timestamp":")" + json::format_time(*t.timestamp) + R"("})");
  t.message = "hi";
  EXPECT_EQ(t.toJson()["message"], "hi");
  Notification n{.id = "1", .type = "domain_payment", .title = "T", .message = "M"};
  n.timestamp = json::SysTime(std::chrono::seconds(0));
  EXPECT_EQ(json::compact(n.toJson()), R"({"id":"1","type":"domain_payment","title":"T","message":"M","timestamp":")" +
                                           json::format_time(*n.timestamp) + R"(","read":false})");
  // A stored zero time survives a round trip.
  Transaction zero = tx("0x2");
  zero.timestamp.reset();
  EXPECT_EQ(zero.toJson()["timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(Transaction::fromJson(json::Json::parse(json::compact(zero.toJson())))->timestamp.has_value());
}

TEST_F(StoresTest, LoadKeepsAnOversizedFileUntilTheNextAddAndForgetsABrokenOne) {
  {
    TransactionsManager txs(dir_.string());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(txs.AddTransaction(tx("0x" + std::to_string(i))));
  }
  auto arr = readJson("transactions.json");
  for (int i = 0; i < 20; ++i) arr.push_back(arr[0]);
  write("transactions.json", arr.dump());
  TransactionsManager loaded(dir_.string());
  loaded.load();
  EXPECT_EQ(loaded.GetAllTransactions().size(), 120u);
  EXPECT_EQ(loaded.GetRecentTransactions(10).size(), 10u);
  ASSERT_TRUE(loaded.AddTransaction(tx("0xnew")));
  EXPECT_EQ(loaded.GetAllTransactions().size(), 100u);

  write("transactions.json", "{broken");
  TransactionsManager broken(dir_.string());
  broken.load();
  EXPECT_TRUE(broken.GetAllTransactions().empty());
  ASSERT_TRUE(broken.AddTransaction(tx("0xonly")));
  EXPECT_EQ(readJson("transactions.json").size(), 1u);

  write("notifications.json", "[1]");
  NotificationsManager notes(dir_.string());
  EXPECT_FALSE(notes.load());
  EXPECT_TRUE(notes.GetUnreadNotifications().empty());
}

TEST_F(StoresTest, RecentTransactionsAreTheNewestFirst) {
  TransactionsManager txs(dir_.string());
  for (const char* h : {"0x1", "0x2", "0x3"}) ASSERT_TRUE(txs.AddTransaction(tx(h)));
  auto recent = txs.GetRecentTransactions(10);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].tx_hash, "0x3");
  EXPECT_EQ(recent[2].tx_hash, "0x1");
  EXPECT_EQ(txs.GetRecentTransactions(2).size(), 2u);
  EXPECT_EQ(txs.GetRecentTransactions(-1).size(), 3u);
}

TEST_F(StoresTest, ConcurrentAddsLeaveTheFileWithTheLatestList) {
  TransactionsManager txs(dir_.string());
  NotificationsManager notes(dir_.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string h = "0x" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(txs.AddTransaction(tx(h)));
        EXPECT_TRUE(notes.AddNotification(note(h)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> memory, file;
  for (const auto& t : txs.GetAllTransactions()) memory.push_back(t.tx_hash);
  for (const auto& t : readJson("transactions.json")) file.push_back(t["tx_hash"]);
  EXPECT_EQ(memory.size(), 80u);
  EXPECT_EQ(file, memory);
  EXPECT_EQ(readJson("notifications.json").size(), 50u);
  EXPECT_EQ(readJson("notifications.json")[0]["tx_hash"], notes.GetAllNotifications(1)[0].tx_hash);
}

}  // namespace
}  // namespace quorvane::node
