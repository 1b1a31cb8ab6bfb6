// The site browser on the node's own name: pages come from the node's own www folder,
// with their links rewritten, the own-site type table and its containment rules, and
// no peer involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../bootnet/test_nodes.h"
#include "node/base/system_settings.h"
#include "portal/web_browser.h"

namespace fs = std::filesystem;
using namespace quorvane;
using node::testing::makeNode;
using node::testing::retire;

namespace {

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class OwnSite : public ::testing::Test {
 protected:
  void SetUp() override {
    n = makeNode("own-site");
    // Nothing answers here: the ownership check fails at once and the cache is trusted.
    auto settings = std::make_shared<node::SystemSettings>();
    settings->chainRPC = "http://127.0.0.1:1";
    n->settings = settings;
    n->domains["me.tovr"] = n->PeerID();
    www = fs::path(n->dataDir) / "www";
    put(www / "index.html", R"(<a href="/about">a</a><img src="img/x.png">)");
    put(www / "css/theme/main.css", "a{b:url(../img/a.png)} c{d:url('./f.woff')}");
    put(www / "pic.png", png);
    put(www / "logo.PNG", "logo");
    put(www / "page.htm", "<p>htm</p>");
    put(www / "docs/index.html", R"(<a href="./x">x</a>)");
    fs::create_directories(www / "empty");
    put(fs::path(n->dataDir) / "id.json", "secret key");
    put(fs::path(n->dataDir) / "www2/secret.txt", "sibling");
    fs::create_symlink("../id.json", www / "leak");
    fs::create_symlink("../www2/secret.txt", www / "sneak");
    fs::create_directories(www / "linked");
    fs::create_symlink("../../id.json", www / "linked/index.html");
  }
  void TearDown() override { retire(n); }

  httplib::Response get(const std::string& path) {
    portal::WebBrowser browser(portal::WebBrowser::ForNode(*n, nullptr));
    httplib::Request req;
    req.method = "GET";
    req.path = path;
    httplib::Response res;
    browser.ServeHTTP(req, res);
    return res;
  }

  std::shared_ptr<node::Node> n;
  fs::path www;
  const std::string png = std::string("\x89PNG\r\n\x1a\n\x00\xff\xfe", 11);
};

TEST_F(OwnSite, ServesTheWwwFolderWithTheOwnSiteTypesAndRewriting) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/proxy/me.tovr/", 200, "text/html; charset=utf-8",
       R"(<a href="/proxy/me.tovr/about">a</a><img src="/proxy/me.tovr/img/x.png">)"},
      {"/proxy/me", 200, "text/html; charset=utf-8",
       R"(<a href="/proxy/me.tovr/about">a</a><img src="/proxy/me.tovr/img/x.png">)"},
      {"/proxy/me.tovr/docs", 200, "text/html; charset=utf-8", R"(<a href="/proxy/me.tovr/x">x</a>)"},
      {"/proxy/me.tovr/docs/", 200, "text/html; charset=utf-8", R"(<a href="/proxy/me.tovr/x">x</a>)"},
      {"/proxy/me.tovr/css/theme/main.css", 200, "text/css",
       "a{b:url(/proxy/me.tovr/css/img/a.png)} c{d:url('/proxy/me.tovr/css/theme/f.woff')}"},
      {"/proxy/me.tovr/pic.png", 200, "image/png", png},
      {"/proxy/me.tovr/logo.PNG", 200, "application/octet-stream", "logo"},
      {"/proxy/me.tovr/page.htm", 200, "application/octet-stream", "<p>htm</p>"},
      {"/browse/me.tovr/pic.png", 200, "image/png", png},
      // Climbing is cleaned away: the request stays inside www.
      {"/proxy/me.tovr/../id.json", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/proxy/me.tovr/..\\..\\id.json", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/proxy/me.tovr/....//id.json", 404, "text/plain; charset=utf-8", "Not found\n"},
      // Links out of the folder, a sibling whose name shares the folder's prefix included.
      {"/proxy/me.tovr/leak", 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {"/proxy/me.tovr/sneak", 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {"/proxy/me.tovr/linked", 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {std::string("/proxy/me.tovr/pic.png\0.html", 28), 403, "text/plain; charset=utf-8", "Forbidden\n"},
      {"/proxy/me.tovr/missing.html", 404, "text/plain; charset=utf-8", "Not found\n"},
      {"/proxy/me.tovr/empty", 404, "text/plain; charset=utf-8", "Not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.get_header_value_count("X-Content-Type-Options"), 1u);
  }
}

TEST_F(OwnSite, ServedWithoutAPeerEvenWhenTheChainCannotBeAsked) {
  // No site protocol is registered on this node's host, and no other host exists: the
  // answer can only come from the folder.
  auto res = get("/proxy/me.tovr/page.htm");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<p>htm</p>");
  // A name that is not the node's own goes to its owner, which here cannot be reached.
  n->domains["other.tovr"] = p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()).to_base58();
  auto other = get("/proxy/other.tovr/page.htm");
  EXPECT_EQ(other.status, 500);
  EXPECT_TRUE(other.body.starts_with("Failed to fetch content: ")) << other.body;
}

}  // namespace
