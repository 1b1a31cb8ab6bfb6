#include "util/json.h"

#include <gtest/gtest.h>

using namespace quorvane;
using json::Json;
using json::Record;

TEST(JsonWriter, EscapesLikePeersExpect) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong form, a surrogate.
      {"a\x80z", "\"a\\ufffdz\""},
      {"a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
  EXPECT_EQ(json::quote("<&>", false), "\"<&>\"");
}

TEST(JsonWriter, KeyOrderAndIndent) {
  Json map;  // maps come out sorted
  map["zeta"] = 1;
  map["Alpha"] = 2;
  map["alpha"] = Json::array();
  map["beta"] = Json::object();
  EXPECT_EQ(json::compact(map), R"({"Alpha":2,"alpha":[],"beta":{},"zeta":1})");

  Record rec;  // records keep their field order
  rec["success"] = true;
  rec["error"] = "";
  rec["list"] = Record::array({1, "x"});
  EXPECT_EQ(json::compact(rec), R"({"success":true,"error":"","list":[1,"x"]})");
  EXPECT_EQ(json::indented(rec), "{\n  \"success\": true,\n  \"error\": \"\",\n  \"list\": [\n    1,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(json::write(rec, {.trailing_newline = true}).back(), '\n');
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(1.5), "1.5"},
      {Json(100.0), "100"},
      {Json(0.000001), "0.000001"},
      {Json(0.0000001), "1e-7"},
      {Json(1e21), "1e+21"},
      {Json(123456789012.0), "123456789012"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::compact(c.in), c.out);
}

TEST(JsonTime, FormatAndParse) {
  using namespace std::chrono;
  auto t = sys_days(2024y / 3 / 5) + 7h + 8min + 9s + 120ms;
  EXPECT_EQ(json::format_time_utc(t), "2024-03-05T07:08:09.12Z");
  EXPECT_EQ(json::format_time_utc(sys_days(2024y / 3 / 5)), "2024-03-05T00:00:00Z");
  auto back = json::parse_time("2024-03-05T07:08:09.12Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  auto off = json::parse_time("2024-03-05T09:08:09.120000000+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, t);
  for (const char* bad : {"", "2024-03-05", "2024-13-05T00:00:00Z", "2024-03-05T00:00:00", "2024-03-05T00:00:00.Z",
                          "2024-03-05T00:00:00+0200", "2024-03-05T-1:00:00Z", "2024-03-05T00:-1:00Z"})
    EXPECT_FALSE(json::parse_time(bad)) << bad;
  // Beyond the 64-bit nanosecond clock: its earliest or latest whole second, never an
  // overflow, and those print and parse back unchanged.
  const std::pair<const char*, const char*> clamped[] = {
      {"0001-01-01T00:00:00Z", "1677-09-21T00:12:44Z"},        {"1013-01-02T03:04:05.5Z", "1677-09-21T00:12:44Z"},
      {"9999-12-31T23:59:59.999999999Z", "2262-04-11T23:47:16Z"}, {"2262-04-11T23:47:16.9Z", "2262-04-11T23:47:16Z"},
      {"1677-09-21T00:12:44Z", "1677-09-21T00:12:44Z"},        {"2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"}};
  for (auto [in, out] : clamped) {
    auto t = json::parse_time(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(json::format_time_utc(*t), out) << in;
  }
  auto edge = json::parse_time("2261-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(edge);
  EXPECT_EQ(json::format_time_utc(*edge), "2261-12-31T23:59:59.999999999Z");
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_FALSE(json::parse("{"));
  EXPECT_FALSE(json::parse(""));
  auto ok = json::parse(R"({"a":[1,2]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}
