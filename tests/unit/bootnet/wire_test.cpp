// Decoding of peer messages: absent and null fields are zero values, wrong types are
// errors that drop the whole message.
#include "node/bootnet/wire.h"

#include <gtest/gtest.h>

namespace quorvane::node {
namespace {

json::Json parse(const char* text) { return json::parse(text).value(); }

TEST(MessageFields, AbsentAndNullFieldsAreZeroValues) {
  for (const char* text : {"{}", "null", R"({"a": null, "b": null, "c": null, "d": null, "e": null})"}) {
    auto v = parse(text);
    MessageFields f(v, "T");
    EXPECT_EQ(f.text("a"), "");
    EXPECT_FALSE(f.flag("b"));
    EXPECT_TRUE(f.texts("c").empty());
    EXPECT_TRUE(f.flags("d").empty());
    EXPECT_TRUE(f.intMap("e").empty());
    EXPECT_TRUE(f.ok()) << text;
  }
}

TEST(MessageFields, ReadsEachShape) {
  auto v = parse(R"({"s": "x", "b": true, "l": ["a", null, "c"], "f": {"p": false, "q": true},
                     "t": {"k": "v"}, "i": {"r": 3, "z": 0}, "o": [{"peer_id": "P"}, null], "extra": 1})");
  MessageFields f(v, "T");
  EXPECT_EQ(f.text("s"), "x");
  EXPECT_TRUE(f.flag("b"));
  EXPECT_EQ(f.texts("l"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(f.flags("f"), (std::map<std::string, bool>{{"p", false}, {"q", true}}));
  EXPECT_EQ(f.textMap("t"), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(f.intMap("i"), (std::map<std::string, std::int64_t>{{"r", 3}, {"z", 0}}));
  auto objs = f.objects("o");
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0]["peer_id"], "P");
  EXPECT_TRUE(objs[1].is_object());
  EXPECT_TRUE(f.ok());
}

TEST(MessageFields, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    std::function<void(MessageFields&)> read;
  };
  const Case cases[] = {
      {R"({"k": 5})", [](MessageFields& f) { (void)f.text("k"); }},
      {R"({"k": "true"})", [](MessageFields& f) { (void)f.flag("k"); }},
      {R"({"k": "a"})", [](MessageFields& f) { (void)f.texts("k"); }},
      {R"({"k": ["a", 1]})", [](MessageFields& f) { (void)f.texts("k"); }},
      {R"({"k": {"p": "yes"}})", [](MessageFields& f) { (void)f.flags("k"); }},
      {R"({"k": []})", [](MessageFields& f) { (void)f.textMap("k"); }},
      {R"({"k": {"r": 1.5}})", [](MessageFields& f) { (void)f.intMap("k"); }},
      {R"({"k": {"r": "2"}})", [](MessageFields& f) { (void)f.intMap("k"); }},
      {R"({"k": {"r": 18446744073709551615}})", [](MessageFields& f) { (void)f.intMap("k"); }},
      {R"({"k": ["x"]})", [](MessageFields& f) { (void)f.objects("k"); }},
      {R"([1, 2])", [](MessageFields&) {}},
      {R"("text")", [](MessageFields&) {}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    MessageFields f(v, "T");
    c.read(f);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_TRUE(f.error()->contains("cannot unmarshal")) << f.error()->message();
  }
}

TEST(Wire, ListsPrintInBrackets) {
  EXPECT_EQ(bracketList({}), "[]");
  EXPECT_EQ(bracketList({"/a", "/b"}), "[/a /b]");
}

}  // namespace
}  // namespace quorvane::node
