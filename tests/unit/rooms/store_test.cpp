// The room history, its file and the duplicate filter, without a network.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../bootnet/test_nodes.h"
#include "node/messaging/loaders.h"
#include "node/messaging/rooms.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using testing::freshDir;
using testing::readText;

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

RoomMessage entry(int i) { return RoomMessage{"lobby", "P", "n", std::to_string(i), SysTime{}}; }

TEST(RoomHistory, TheThousandAndFirstMessageDropsTheOldest) {
  std::vector<RoomMessage> h;
  for (int i = 1; i <= 1000; ++i) appendToHistory(h, entry(i));
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front().Message, "1");
  appendToHistory(h, entry(1001));
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front().Message, "2");
  EXPECT_EQ(h.back().Message, "1001");
}

TEST(RoomDuplicates, WindowIsTenSecondsAndNotExtendedByCopies) {
  std::unordered_map<std::string, SysTime> table;
  const SysTime t0 = std::chrono::system_clock::now();
  const std::string key = roomMessageKey("lobby", "A", "hi");
  EXPECT_EQ(key, "lobby|A|hi");
  struct Step {
    std::chrono::milliseconds at;
    bool seen;
  };
  // 9 s: a duplicate that leaves the mark at 0 s, so 11 s is new again and re-marks.
  for (auto [at, seen] : {Step{0ms, false}, Step{9s, true}, Step{11s, false}, Step{12s, true}, Step{21001ms, false}}) {
    EXPECT_EQ(markRoomMessageSeen(table, key, t0 + at), seen) << at.count();
  }
  // Another sender or room with the same text is another message.
  EXPECT_FALSE(markRoomMessageSeen(table, roomMessageKey("lobby", "B", "hi"), t0));
  EXPECT_FALSE(markRoomMessageSeen(table, roomMessageKey("other", "A", "hi"), t0));
}

TEST(RoomDuplicates, OldKeysStayUntilTheTableGrowsPastFiveHundred) {
  std::unordered_map<std::string, SysTime> table;
  const SysTime old = std::chrono::system_clock::now();
  const SysTime now = old + 1h;
  for (int i = 0; i < 499; ++i) markRoomMessageSeen(table, "old" + std::to_string(i), old);
  markRoomMessageSeen(table, "fresh", now - 5s);
  ASSERT_EQ(table.size(), 500u);
  // At 500 keys nothing is swept, however old.
  EXPECT_TRUE(table.contains("old0"));
  // The insertion that makes 501 sweeps every key older than 10 s.
  EXPECT_FALSE(markRoomMessageSeen(table, "new", now));
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains("fresh"));
  EXPECT_TRUE(table.contains("new"));
}

TEST(PublicTalkFile, SavedWholeAndReadBack) {
  auto dir = freshDir("talk");
  RoomHistories talk;
  const SysTime t = std::chrono::system_clock::now();
  talk["lobby"] = {RoomMessage{"lobby", "A", "alice", "hi <b>", t}};
  talk["b"] = {RoomMessage{"b", "C", "carol", "x", t}, RoomMessage{"b", "A", "alice", "y", t}};
  ASSERT_TRUE(savePublicTalk(dir.string(), talk));
  auto path = dir / "publictalk.json";
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string text = readText(path);
  EXPECT_TRUE(text.starts_with("{\n  \"b\": {\n    \"messages\": [\n      {\n        \"room\": \"b\",")) << text;
  EXPECT_NE(text.find("hi \\u003cb\\u003e"), std::string::npos);
  EXPECT_NE(text.find("\"timestamp\": \"" + json::format_time(t) + "\""), std::string::npos);
  auto back = loadAllPublicTalk(dir.string());
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  ASSERT_EQ(back->at("b").size(), 2u);
  EXPECT_EQ(back->at("b")[1].Message, "y");
  EXPECT_EQ(back->at("lobby")[0].Timestamp, t);
}

TEST(PublicTalkFile, LoadCases) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    std::size_t rooms;
  };
  for (const auto& c : {Case{"missing", std::nullopt, true, 0}, Case{"null", "null", true, 0},
                        Case{"empty object", "{}", true, 0}, Case{"corrupt", "{\"lobby\": {\"messages\": [", false, 0},
                        Case{"not an object", "[1]", false, 0},
                        Case{"wrong field type", R"({"lobby": {"messages": [{"room": 5}]}})", false, 0},
                        Case{"bad time", R"({"lobby": {"messages": [{"timestamp": "yesterday"}]}})", false, 0},
                        Case{"null messages", R"({"lobby": {"messages": null}, "b": null})", true, 2}}) {
    auto dir = freshDir("load");
    if (c.content) {
      ASSERT_TRUE(file::write_file_atomic(dir / "publictalk.json", *c.content));
    }
    auto got = loadAllPublicTalk(dir.string());
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), c.rooms) << c.name;
    }
  }
  auto none = loadAllPublicTalk("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "dataDir required");
  auto noSave = savePublicTalk("", {});
  ASSERT_FALSE(noSave);
  EXPECT_EQ(noSave.error().message(), "dataDir required");
}

TEST(RoomsFile, RoundTripAndMissingKeys) {
  RoomRegistryMap reg{{"lobby", {{"A", {"/ip4/1.2.3.4/tcp/1"}}, {"C", {}}}}, {"empty", {}}};
  RoomCreatorMap creators{{"lobby", "A"}, {"empty", "C"}};
  const std::string text = encodeRoomRegistryFile(reg, creators);
  EXPECT_TRUE(text.starts_with("{\n  \"registry\": {\n    \"empty\": {},\n    \"lobby\": {\n      \"A\": [")) << text;
  EXPECT_NE(text.find("\n  \"creators\": {\n    \"empty\": \"C\",\n    \"lobby\": \"A\"\n  }\n}"), std::string::npos) << text;
  auto back = decodeRoomRegistryFile(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, reg);
  EXPECT_EQ(back->second, creators);

  for (const char* partial : {"{}", "null", R"({"registry": null, "creators": null})", R"({"registry": {"r": null}})"}) {
    auto got = decodeRoomRegistryFile(partial);
    ASSERT_TRUE(got) << partial;
    EXPECT_TRUE(got->second.empty()) << partial;
  }
  for (const char* bad : {"{", "[]", R"({"registry": []})", R"({"registry": {"r": {"A": [1]}}})",
                          R"({"creators": {"r": 1}})"}) {
    EXPECT_FALSE(decodeRoomRegistryFile(bad)) << bad;
  }
}

TEST(RoomWire, BuiltRegistryAnswersCarryAllFourKeys) {
  EXPECT_EQ(encodeRoomRegistryResponse(true, {}, {}, ""), "{\"success\":true,\"peers\":null,\"rooms\":null,\"error\":\"\"}\n");
  EXPECT_EQ(encodeRoomRegistryResponse(false, {}, {}, "room not found"),
            "{\"success\":false,\"peers\":null,\"rooms\":null,\"error\":\"room not found\"}\n");
  EXPECT_EQ(encodeRoomRegistryResponse(true, {{"A", {"/x"}}}, {{"r", 1, {"A"}, "A"}}, ""),
            "{\"success\":true,\"peers\":[{\"peer\":\"A\",\"addrs\":[\"/x\"]}],"
            "\"rooms\":[{\"room\":\"r\",\"peer_count\":1,\"peer_ids\":[\"A\"],\"creator_id\":\"A\"}],\"error\":\"\"}\n");
  EXPECT_EQ(encodeRoomRegistryRequest("list", "", "", {}, true), "{\"op\":\"list\",\"room\":\"\",\"peer\":\"\",\"addrs\":null}\n");
  EXPECT_EQ(encodeRoomRegistryRequest("leave", "r", "P", {}), "{\"op\":\"leave\",\"room\":\"r\",\"peer\":\"P\",\"addrs\":[]}\n");
  EXPECT_EQ(encodeRoomTopicMessage(Message{"r", "alice", "hi", "A"}), R"({"room":"r","nick":"alice","text":"hi","from":"A"})");
}

}  // namespace
}  // namespace quorvane::node
