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

// A game state read from the value a decoded line kept must be the one (or the error)
// that parsing the payload's text gives: a dealt hand with the viewer's hole cards, escaped
// text, and payloads that are missing, null, not objects or carry a wrongly typed field.
TEST(ProtocolTest, GameStateFromDecodedValueMatchesText) {
  Table t("t", {"N", 10, 20, 200, 1000, 8}, "creator");
  ASSERT_TRUE(t.AddPlayer("p1", "a.tovr", 0, 500));
  ASSERT_TRUE(t.AddPlayer("p2", "", 3, 800));
  ASSERT_TRUE(t.StartGame());
  ASSERT_TRUE(t.WithWriteLock([](TableState& s) { return s.GetGame()->StartNewHand(); }));
  const std::string dealt = json::compact(ToJson(t.ToGameState("p2")));
  ASSERT_NE(dealt.find("\"hole_cards\":[{"), std::string::npos) << dealt;
  const std::string envelope = R"({"type":"game_state","table_id":"t","player_id":"b","timestamp":1)";
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  } cases[] = {
      {"dealt table", envelope + ",\"payload\":" + dealt + "}", true},
      {"no payload", envelope + "}", false},
      {"null payload", envelope + ",\"payload\":null}", false},
      {"number payload", envelope + ",\"payload\":7}", false},
      {"array payload", envelope + ",\"payload\":[1,2]}", false},
      {"string payload", envelope + ",\"payload\":\"{}\"}", false},
      {"wrong field type", envelope + R"(,"payload":{"table_id":"t","pot":"lots"}})", false},
      {"escaped text", envelope + R"(,"payload":{"table_id":"t\u003c\u00e9","table_name":"\ud83d\ude00"}})",
       true},
  };
  for (const auto& c : cases) {
    auto m = DecodePokerMessage(c.line);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    auto fromValue = GameStatePayloadOf(*m);
    auto fromText = GameStatePayloadFromText(m->Payload);
    ASSERT_EQ(fromValue.has_value(), fromText.has_value()) << c.name;
    EXPECT_EQ(fromValue.has_value(), c.ok) << c.name;
    if (fromValue) {
      EXPECT_EQ(json::compact(ToJson(*fromValue)), json::compact(ToJson(*fromText))) << c.name;
    } else {
      EXPECT_EQ(fromValue.error().message(), fromText.error().message()) << c.name;
    }
  }
  // A message made here has no decoded value: its text is read.
  auto local = NewPokerMessage(msg::GameState, "t", "b", ToJson(t.ToGameState("p1")));
  auto read = GameStatePayloadOf(local);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(json::compact(ToJson(*read)), json::compact(ToJson(t.ToGameState("p1"))));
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
