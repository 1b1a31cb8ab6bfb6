#include "node/web/site_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "p2p/ids/encoding.h"

namespace fs = std::filesystem;
using namespace quorvane::node::web;

namespace {

TEST(SitePath, NormalisesAsTheOwnerDoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "index.html"},          {"/", "index.html"},         {".", "index.html"},
      {"\\", "index.html"},        {"/index.html", "index.html"}, {"//a//b/", "a/b"},
      {"/a/./b/../c", "a/c"},      {"/../x", "x"},              {"/../../x", "x"},
      {"..\\x", "../x"},           {"../x", "../x"},            {"a\\b\\c.css", "a/b/c.css"},
      {"/browse/x.html", "browse/x.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseSitePath(c.in), c.want) << "input: " << c.in;
}

TEST(SiteType, TableByExactExtension) {
  struct Case {
    std::string name, type;
    bool base64;
  } cases[] = {
      {"a.html", "text/html", false},  {"a.htm", "text/html", false},   {"a.css", "text/css", false},
      {"a.js", "application/javascript", false}, {"a.svg", "image/svg+xml", false},
      {"a.png", "image/png", true},    {"a.jpeg", "image/jpeg", true},  {"a.woff2", "font/woff2", true},
      {"a.eot", "application/vnd.ms-fontobject", true},
      {"logo.PNG", "text/plain", false}, {"README", "text/plain", false}, {"x.tar.gz", "text/plain", false},
      {"dir.png/file", "text/plain", false},
  };
  for (const auto& c : cases) {
    const auto t = siteTypeFor(c.name);
    EXPECT_EQ(t.contentType, c.type) << c.name;
    EXPECT_EQ(t.base64, c.base64) << c.name;
  }
}

TEST(SiteType, Utf8Check) {
  EXPECT_TRUE(isValidUtf8("plain ascii"));
  EXPECT_TRUE(isValidUtf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xff\xfe"));
  EXPECT_FALSE(isValidUtf8("\xc3"));          // cut short
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));      // overlong '/'
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // surrogate
}

class SiteFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv_site_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "www" / "sub");
    fs::create_directories(dir / "www" / "deep");
    put("id.json", "{\"secret\":1}");
    put("www/index.html", "<h1>home</h1>");
    put("www/x", "x file");
    put("www/deep/index.html", "deep");
    put("www/logo.PNG", std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));
    put("www/pic.png", std::string("\x89PNG\x00\x01", 6));
    put("www/note.txt", "caf\xe9");
    fs::create_symlink("../id.json", dir / "www" / "leak");
    fs::create_symlink("index.html", dir / "www" / "alias.html");
  }
  void TearDown() override { fs::remove_all(dir); }
  void put(const std::string& rel, const std::string& bytes) {
    std::ofstream(dir / rel, std::ios::binary) << bytes;
  }
  quorvane::json::Record ask(const std::string& path) { return siteAnswer(dir.string(), path); }
  static std::string decoded(const quorvane::json::Record& r) {
    const auto& body = r["body"].get_ref<const std::string&>();
    if (!r.value("is_base64", false)) return body;
    auto bytes = quorvane::p2p::encoding::base64_decode(body);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
  }
  fs::path dir;
};

TEST_F(SiteFolder, AnswersByPathWithContainment) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", 200, "<h1>home</h1>"},
      {".", 200, "<h1>home</h1>"},
      {"/", 200, "<h1>home</h1>"},
      {"/../x", 200, "x file"},
      {"../x", 403, "Forbidden"},
      {"..\\id.json", 403, "Forbidden"},
      {"/deep/", 404, "Not Found"},  // a folder is not read, not even its index
      {"/sub", 404, "Not Found"},
      {"/missing.html", 404, "Not Found"},
      {"/leak", 403, "Forbidden"},  // symlink out of the folder
      {"/alias.html", 200, "<h1>home</h1>"},  // symlink inside it
      {std::string("/index.html\0.png", 16), 403, "Forbidden"},  // NUL would cut the name short
  };
  for (const auto& c : cases) {
    const auto r = ask(c.path);
    EXPECT_EQ(r["status_code"].get<int>(), c.status) << "path: " << c.path;
    EXPECT_EQ(decoded(r), c.body) << "path: " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(r["headers"]["Content-Type"], "text/plain");
      EXPECT_FALSE(r.contains("is_base64"));
    }
  }
}

TEST_F(SiteFolder, BinaryBytesArriveIntact) {
  for (const std::string name : {"logo.PNG", "pic.png", "note.txt"}) {
    const auto r = ask("/" + name);
    ASSERT_EQ(r["status_code"].get<int>(), 200) << name;
    EXPECT_TRUE(r.value("is_base64", false)) << name;
    std::ifstream in(dir / "www" / name, std::ios::binary);
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decoded(r), want) << name;
  }
  EXPECT_EQ(ask("/logo.PNG")["headers"]["Content-Type"], "text/plain");
  EXPECT_EQ(ask("/pic.png")["headers"]["Content-Type"], "image/png");
  // Text answers leave "is_base64" out rather than sending false.
  EXPECT_FALSE(ask("/index.html").contains("is_base64"));
}

TEST_F(SiteFolder, RefusesFilesAboveTheCap) {
  {
    std::ofstream big(dir / "www" / "big.bin", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxSiteFile));  // one byte over the cap, sparse
    big.put('x');
  }
  const auto r = ask("/big.bin");
  EXPECT_EQ(r["status_code"].get<int>(), 500);
  EXPECT_EQ(r["body"], "File too large");
}

}  // namespace

// The answer's own codec: Base64 both ways, the line as the project's writer writes it,
// and the parser's fast path for long strings agreeing with the general parser.
TEST(SiteAnswerCodec, Base64AndLinesAgreeWithTheGeneralForms) {
  using namespace quorvane::node::web;
  const std::string bytes("\x00\x01\xfe\xff binary", 11);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    SCOPED_TRACE(n);
    const std::string enc = base64Encode(part);
    EXPECT_EQ(enc, quorvane::p2p::encoding::base64_encode(std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(*dec, part);
  }
  for (const char* bad : {"!!!!", "QQ=", "QQ==QQ==", "Q===", " QQ==", "QU=D", "QQ\x01="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
  }
  EXPECT_FALSE(base64Decode(std::string("QUJD\0QUJD", 9).substr(0, 8)));

  const std::string big(100 << 10, 'Q');
  const std::vector<quorvane::json::Record> answers = {
      quorvane::json::Record{{"status_code", 200}, {"headers", {{"Content-Type", "image/png"}}}, {"body", big},
                             {"is_base64", true}},
      quorvane::json::Record{{"status_code", 200}, {"headers", {{"Content-Type", "text/html"}}},
                             {"body", "<a href=\"/x\">\u00e9</a>\n"}},
      // Marked Base64 but holding what must be escaped: written by the writer.
      quorvane::json::Record{{"status_code", 200}, {"body", big + "\",\"status_code\":1"}, {"is_base64", true}},
  };
  for (const auto& a : answers) {
    const std::string line = answerLine(a);
    EXPECT_EQ(line, quorvane::json::write(a, {.trailing_newline = true}));
    auto back = parseAnswer(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *quorvane::json::parse(line));
  }
  // Escapes inside a long string, blanks between tokens, and what is not one object.
  const std::string spaced = " { \"body\" : \"" + big + "\\\"q\" , \"status_code\" : 404 , \"headers\" : {} }\n";
  EXPECT_EQ(*parseAnswer(spaced), *quorvane::json::parse(spaced));
  for (const std::string& bad : {std::string("[1]"), std::string("{\"body\":\"") + big, std::string("{\"a\":1} x"),
                                std::string("{\"a\":}"), std::string("{\"a\" 1}"), std::string("")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_FALSE(parseAnswer(bad));
  }
}
