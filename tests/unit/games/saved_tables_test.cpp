#include <filesystem>

#include <gtest/gtest.h>

#include "games/manager.h"
#include "util/file.h"
#include "util/json.h"

namespace quorvane::games {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("games_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path file() const { return path / "games" / "poker_tables.json"; }
};

TEST(SavedTablesTest, MissingFileIsNoError) {
  TempDir d;
  Manager m;
  EXPECT_TRUE(m.LoadFromFile(d.path.string()));
  EXPECT_EQ(m.GetTableCount(), 0u);
}

TEST(SavedTablesTest, RoundTripKeepsSettingsAuthorityAndFlag) {
  TempDir d;
  Manager a;
  auto t1 = *a.CreatePokerTableWithID("t1", {"One", 5, 10, 100, 500, 4}, "peerA");
  t1->SetAuthority("boot1");
  ASSERT_TRUE(a.JoinPokerTable("t1", "p", "", 0, 200));
  auto t2 = *a.CreatePokerTableWithID("t2", {"Two", 10, 20, 400, 2000, 8}, "admin:peerB");
  ASSERT_TRUE(a.SaveToFile(d.path.string()));
  EXPECT_EQ(fs::status(d.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto before = std::chrono::system_clock::now();
  Manager b;
  ASSERT_TRUE(b.LoadFromFile(d.path.string()));
  ASSERT_EQ(b.GetTableCount(), 2u);
  auto l1 = b.GetPokerTable("t1");
  auto c = l1->Config();
  EXPECT_EQ(c.Name, "One");
  EXPECT_EQ(c.SmallBlind, 5);
  EXPECT_EQ(c.BigBlind, 10);
  EXPECT_EQ(c.MinBuyIn, 100);
  EXPECT_EQ(c.MaxBuyIn, 500);
  EXPECT_EQ(c.MaxPlayers, 4);
  EXPECT_EQ(l1->CreatorID(), "peerA");
  EXPECT_EQ(l1->GetAuthority(), "boot1");
  EXPECT_FALSE(l1->IsAdminCreated());
  EXPECT_EQ(l1->GetPlayerCount(), 0);
  EXPECT_FALSE(l1->HasGame());
  EXPECT_GE(l1->CreatedAt(), before);
  auto l2 = b.GetPokerTable("t2");
  EXPECT_TRUE(l2->IsAdminCreated());
  EXPECT_EQ(l2->GetAuthority(), "");
}

TEST(SavedTablesTest, StoredValuesWinOverDerivedOnes) {
  TempDir d;
  fs::create_directories(d.path / "games");
  ASSERT_TRUE(file::write_file_atomic(d.file(), R"({"poker_tables":[
    {"id":"a","name":"A","small_blind":0,"big_blind":20,"min_buy_in":1,"max_buy_in":2,"max_players":12,
     "creator_id":"admin:peer","authority_id":"","admin_created":false,"created_at":"2020-01-01T00:00:00Z"}],
    "saved_at":"2020-01-01T00:00:00Z"})"));
  Manager m;
  ASSERT_TRUE(m.LoadFromFile(d.path.string()));
  auto t = m.GetPokerTable("a");
  EXPECT_FALSE(t->IsAdminCreated());
  EXPECT_EQ(t->Config().MaxPlayers, 8);
  EXPECT_EQ(t->Config().SmallBlind, 0);
}

TEST(SavedTablesTest, EmptyListAndCorruptFile) {
  TempDir d;
  Manager m;
  ASSERT_TRUE(m.SaveToFile(d.path.string()));
  auto doc = json::parse(*file::read_file(d.file()));
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["poker_tables"].is_array());
  EXPECT_TRUE((*doc)["poker_tables"].empty());
  EXPECT_TRUE(json::parse_time((*doc)["saved_at"].get<std::string>()));

  ASSERT_TRUE(file::write_file_atomic(d.file(), "{\"poker_tables\": [ {"));
  auto st = m.LoadFromFile(d.path.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to unmarshal game state: ")) << st.error().message();
  EXPECT_EQ(m.GetTableCount(), 0u);
}

}  // namespace
}  // namespace quorvane::games
