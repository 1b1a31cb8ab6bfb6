#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

class Bookmarks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv_bm_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    node.dataDir = dir.string();
    node.settings = std::make_shared<node::SystemSettings>();
  }
  void TearDown() override { fs::remove_all(dir); }

  json::Json call(const std::string& method, const std::string& path, const std::string& body = "") {
    portal::WebBrowser browser(portal::WebBrowser::ForNode(node, nullptr));
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    httplib::Response res;
    browser.ServeHTTP(req, res);
    EXPECT_EQ(res.status, 200) << method << " " << path;
    auto doc = json::parse(res.body);
    return doc ? *doc : json::Json();
  }
  std::string fileText() {
    auto t = file::read_file(dir / "bookmarks.json");
    return t ? *t : "<missing>";
  }

  fs::path dir;
  node::Node node;
};

TEST_F(Bookmarks, RoutesTable) {
  EXPECT_EQ(call("GET", "/api/bookmarks"), (json::Json{{"success", true}, {"bookmarks", json::Json::array()}}));
  EXPECT_EQ(fileText(), "<missing>");  // reading does not create the file

  const json::Json ok{{"success", true}};
  EXPECT_EQ(call("POST", "/api/bookmarks", R"({"domain":"site.tovr"})"), ok);
  EXPECT_EQ(call("POST", "/api/bookmarks", R"({"domain":"site"})"), ok);
  EXPECT_EQ(call("POST", "/api/bookmarks", R"({"domain":"site.tovr"})"), ok);  // duplicate: kept once
  EXPECT_EQ(fileText(), "[\n  \"site.tovr\",\n  \"site\"\n]");
  EXPECT_EQ((fs::status(dir / "bookmarks.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  EXPECT_EQ(call("POST", "/api/bookmarks/delete", R"({"domain":"absent"})"), ok);
  EXPECT_EQ(call("POST", "/api/bookmarks/delete", R"({"domain":"site.tovr"})"), ok);
  EXPECT_EQ(call("POST", "/api/bookmarks/delete", R"({"domain":"site"})"), ok);
  EXPECT_EQ(fileText(), "[]");

  const json::Json invalid{{"success", false}, {"error", "invalid request"}};
  EXPECT_EQ(call("POST", "/api/bookmarks", R"({"domain":""})"), invalid);
  EXPECT_EQ(call("POST", "/api/bookmarks", "not json"), invalid);
  EXPECT_EQ(call("POST", "/api/bookmarks/delete", "{}"), invalid);
  const json::Json refused{{"success", false}, {"error", "method not allowed"}};
  EXPECT_EQ(call("DELETE", "/api/bookmarks"), refused);
  EXPECT_EQ(call("GET", "/api/bookmarks/delete"), refused);
}

TEST_F(Bookmarks, CorruptFileFailsEveryOperation) {
  for (const std::string bad : {"{\"a\":1}", "[1,2]", "not json"}) {
    std::ofstream(dir / "bookmarks.json") << bad;
    const auto got = call("GET", "/api/bookmarks");
    EXPECT_EQ(got["success"], false) << bad;
    EXPECT_FALSE(got["error"].get<std::string>().empty()) << bad;
    EXPECT_EQ(got["bookmarks"], json::Json::array()) << bad;
    EXPECT_EQ(call("POST", "/api/bookmarks", R"({"domain":"x"})")["success"], false) << bad;
    EXPECT_EQ(call("POST", "/api/bookmarks/delete", R"({"domain":"x"})")["success"], false) << bad;
    EXPECT_EQ(fileText(), bad);  // left as it was
  }
}

TEST_F(Bookmarks, ParallelAddsAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([this, i] { EXPECT_TRUE(node.AddBookmark(node.ctx, "s" + std::to_string(i) + ".tovr")); });
  for (auto& t : threads) t.join();
  auto list = node.GetBookmarks(node.ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
}

TEST_F(Bookmarks, SiteRoutesRefuseBeforeFetching) {
  portal::WebBrowser browser(portal::WebBrowser::ForNode(node, nullptr));
  const auto get = [&](const std::string& path) {
    httplib::Request req;
    req.method = "GET";
    req.path = path;
    httplib::Response res;
    browser.ServeHTTP(req, res);
    return res;
  };
  auto r = get("/proxy/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Domain required\n");
  EXPECT_EQ(r.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
  EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
  r = get("/proxy/nope.tovr/x");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.starts_with("Domain not found: ")) << r.body;
  r = get("/browse/<b>nope/");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Error Loading &lt;b&gt;nope.tovr"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<b>nope"), std::string::npos);
  EXPECT_EQ(r.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
}

}  // namespace
