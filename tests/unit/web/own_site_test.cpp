// The site browser on the node's own name: pages come from the node's own www folder,
// with their links rewritten, the own-site type table and its containment rules, and
// no peer involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../bootnet/test_nodes.h"
#include "chain/bytes.h"
#include "chain/registry.h"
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

namespace {

// A chain endpoint that answers the registry's two reads: isRegistered with `registered`,
// lookupPeerId with `owner`.
class FakeChain {
 public:
  FakeChain(bool registered, std::string owner) : registered_(registered), owner_(std::move(owner)) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      auto doc = json::parse(req.body).value_or(json::Json::object());
      const json::Json params = doc.value("params", json::Json::array());
      const std::string data =
          !params.empty() && params[0].is_object() ? params[0].value("data", std::string()) : std::string();
      std::string result;
      if (data.starts_with(selector("isRegistered"))) {
        result = word(registered_ ? 1 : 0);
      } else {
        std::string text;
        for (unsigned char c : owner_) text += fmt::format("{:02x}", c);
        text.resize((text.size() + 63) / 64 * 64, '0');
        result = word(32) + word(owner_.size()) + text;
      }
      res.set_content(json::compact(json::Json{{"jsonrpc", "2.0"}, {"id", doc.value("id", json::Json(1))},
                                               {"result", "0x" + result}}),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeChain() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string word(std::size_t v) { return fmt::format("{:064x}", v); }
  static std::string selector(std::string_view method) {
    auto packed = chain::registryContract().pack(method, {chain::abi::Value::string("x")}).value();
    return "0x" + chain::to_hex(chain::ByteView(packed.data(), 4));
  }
  bool registered_;
  std::string owner_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST_F(OwnSite, OwnershipCheckedOnTheChainBeforeAnything) {
  const std::string stranger =
      p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()).to_base58();
  struct Case {
    std::string what;
    bool registered;
    std::string owner;
    int proxyStatus;
  };
  const std::vector<Case> cases = {
      {"confirmed", true, n->PeerID(), 200},
      {"not registered", false, "", 403},
      {"another owner", true, stranger, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeChain fake(c.registered, c.owner);
    auto settings = std::make_shared<node::SystemSettings>();
    settings->chainRPC = fake.url();
    settings->registryContract = "0x00000000000000000000000000000000000000aa";
    n->settings = settings;
    auto proxied = get("/proxy/me.tovr/page.htm");
    EXPECT_EQ(proxied.status, c.proxyStatus);
    auto browsed = get("/browse/me.tovr/page.htm");
    EXPECT_EQ(browsed.status, c.proxyStatus == 200 ? 200 : 502);
    if (c.proxyStatus == 200) {
      EXPECT_EQ(proxied.body, "<p>htm</p>");
      EXPECT_EQ(browsed.body, "<p>htm</p>");
    } else {
      EXPECT_EQ(proxied.body, "Domain ownership mismatch between local cache and blockchain\n");
      EXPECT_NE(browsed.body.find("<p>Domain ownership mismatch between local cache and blockchain</p>"),
                std::string::npos)
          << browsed.body;
      EXPECT_EQ(proxied.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
      EXPECT_EQ(browsed.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
    }
  }
}
