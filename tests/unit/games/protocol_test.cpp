#include "games/protocol.h"

#include <gtest/gtest.h>

namespace quorvane::games {
namespace {

TEST(ProtocolTest, EnvelopeKeysAndOptionalPayload) {
  auto m = NewPokerMessage(msg::LeaveTable, "t1", "peer");
  m.Timestamp = 5;
  EXPECT_EQ(EncodeLine(m), "{\"type\":\"leave_table\",\"table_id\":\"t1\",\"player_id\":\"peer\",\"timestamp\":5}\n");
  auto r = NewPokerMessage(msg::RequestTables, "", "peer");
  EXPECT_NE(EncodeLine(r).find("\"table_id\":\"\""), std::string::npos);

  auto a = NewPokerMessage(msg::RequestAction, "t", "p", ToJson(PlayerActionPayload{"check", 0}));
  a.Timestamp = 1;
  EXPECT_EQ(EncodeLine(a),
            "{\"type\":\"request_action\",\"table_id\":\"t\",\"player_id\":\"p\",\"timestamp\":1,"
            "\"payload\":{\"action\":\"check\"}}\n");
  auto back = DecodePokerMessage(EncodeLine(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "request_action");
  EXPECT_EQ(back->Payload, "{\"action\":\"check\"}");
}

TEST(ProtocolTest, PayloadKeyOrder) {
  CreateTablePayload c{"n", 1, 2, 3, 4, 5, "", false};
  EXPECT_EQ(json::compact(ToJson(c)),
            "{\"name\":\"n\",\"small_blind\":1,\"big_blind\":2,\"min_buy_in\":3,\"max_buy_in\":4,\"max_players\":5}");
  c.AuthorityID = "b";
  c.AdminCreated = true;
  EXPECT_TRUE(json::compact(ToJson(c)).ends_with(",\"authority_id\":\"b\",\"admin_created\":true}"));
  EXPECT_EQ(json::compact(ToJson(JoinTablePayload{-1, 300})), "{\"seat_index\":-1,\"buy_in\":300}");
  EXPECT_EQ(json::compact(ToJson(PlayerActionPayload{"raise", 80})), "{\"action\":\"raise\",\"amount\":80}");
}

TEST(ProtocolTest, BadInputIsAnError) {
  for (const char* line : {"", "{", "[1]", "{\"type\":5}", "{\"type\":\"x\",\"timestamp\":\"no\"}"})
    EXPECT_FALSE(DecodePokerMessage(line)) << line;
  EXPECT_FALSE(JoinTablePayloadFromJson("{\"seat_index\":\"0\"}"));
  EXPECT_FALSE(JoinTablePayloadFromJson(""));
  EXPECT_FALSE(CreateTablePayloadFromJson("[]"));
  EXPECT_FALSE(TablesListFromJson("{\"tables\":{}}"));
}

TEST(ProtocolTest, TablesListRoundTrip) {
  Table t("t", {"N", 10, 20, 400, 2000, 8}, "creator");
  t.SetAuthority("boot");
  auto f = FullInfoOf(t);
  EXPECT_EQ(f.Info.Status, "waiting");
  std::string text = json::compact(TablesListToJson({f}));
  EXPECT_NE(text.find("\"status\":\"waiting\",\"creator_id\":\"creator\",\"authority_id\":\"boot\","
                      "\"admin_created\":false,\"created_at\":"),
            std::string::npos);
  auto back = TablesListFromJson(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].AuthorityID, "boot");
  EXPECT_EQ((*back)[0].Info, f.Info);
}

}  // namespace
}  // namespace quorvane::games
