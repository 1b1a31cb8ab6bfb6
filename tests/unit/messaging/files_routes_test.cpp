// The file, nudge and peer-list routes over a node without network: answers, headers
// and what they read from the data folder.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/lan/tun_manager.h"
#include "node/messaging/files.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace quorvane::portal {
namespace {

namespace fs = std::filesystem;
using namespace node::testing;

class FileRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    n = messagingNode("file-routes", /*withHost=*/false);
    browser = std::make_unique<WebBrowser>(WebBrowser::ForNode(*n, nullptr));
    peer = randomPeer();
  }
  Response call(WebBrowser::Handler h, Request req) {
    Response res;
    ((*browser).*h)(req, res);
    return res;
  }
  Response get(WebBrowser::Handler h, std::multimap<std::string, std::string> params = {}) {
    Request req;
    req.method = "GET";
    req.params = std::move(params);
    return call(h, std::move(req));
  }
  Response post(WebBrowser::Handler h, std::string body) {
    Request req;
    req.method = "POST";
    req.body = std::move(body);
    return call(h, std::move(req));
  }
  static json::Json body(const Response& res) { return json::parse(res.body).value(); }

  // A received file as the transfer handler leaves it.
  fs::path receive(const std::string& from, const std::string& id, const std::string& name, const std::string& data) {
    const fs::path dir = fs::path(n->dataDir) / "receivedfiles" / from;
    fs::create_directories(dir);
    EXPECT_TRUE(file::write_file_atomic(dir / name, data));
    EXPECT_TRUE(node::saveFileMapping(dir, id, name));
    return dir / name;
  }

  std::shared_ptr<node::Node> n;
  std::unique_ptr<WebBrowser> browser;
  std::string peer;
};

TEST_F(FileRoutes, DownloadsAreSandboxedSniffedAndViewableOnlyWhenHarmless) {
  receive(peer, "svg", "pic.svg", R"(<svg xmlns="http://www.w3.org/2000/svg"><script>fetch('/api/privacy')</script></svg>)");
  receive(peer, "html", "page.html", "<html><script>fetch('/api/privacy')</script></html>");
  receive(peer, "png", "a\"b.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  receive(peer, "txt", "notes.txt", "plain words");
  struct Case {
    std::string id, type, disposition;
  };
  const std::vector<Case> cases = {
      // An SVG sniffs as text: shown as text, its script never runs.
      {"svg", "text/plain; charset=utf-8", "inline; filename=\"pic.svg\""},
      {"html", "text/html; charset=utf-8", "attachment; filename=\"page.html\""},
      {"png", "image/png", "inline; filename=\"a\\\"b.png\""},
      {"txt", "text/plain; charset=utf-8", "inline; filename=\"notes.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto res = get(&WebBrowser::apiFileDownload, {{"peer_id", peer}, {"file_id", c.id}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res.get_header_value("Content-Disposition"), c.disposition);
    EXPECT_EQ(res.get_header_value("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", peer}}).status, 400);
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", peer}, {"file_id", "none"}}).status, 404);
  // Not a peer ID: only the sent folder is searched.
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", "x"}, {"file_id", "txt"}}).status, 404);
  // A map entry that names another folder is not followed.
  ASSERT_TRUE(node::saveFileMapping(fs::path(n->dataDir) / "receivedfiles" / peer, "up", "../../settings.json"));
  ASSERT_TRUE(file::write_file_atomic(fs::path(n->dataDir) / "receivedfiles" / "settings.json", "secret"));
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", peer}, {"file_id", "up"}}).status, 404);
}

TEST_F(FileRoutes, StatsCountMapsAndDeleteSentForgetsTheCopies) {
  receive(peer, "r1", "a.bin", "12345");
  const fs::path sent = fs::path(n->dataDir) / "sentfiles";
  fs::create_directories(sent / "sub");
  ASSERT_TRUE(file::write_file_atomic(sent / "s.bin", "abc"));
  ASSERT_TRUE(file::write_file_atomic(sent / "sub" / "deep.bin", "not counted"));
  ASSERT_TRUE(node::saveFileMapping(sent, "s1", "s.bin"));
  const auto mapSize = [](const fs::path& dir) { return static_cast<std::int64_t>(fs::file_size(dir / "filemap.json")); };
  auto stats = body(get(&WebBrowser::apiFileStats));
  EXPECT_EQ(stats["sentCount"], 2);
  EXPECT_EQ(stats["sentBytes"], 3 + mapSize(sent));
  EXPECT_EQ(stats["receivedCount"], 2);
  EXPECT_EQ(stats["receivedBytes"], 5 + mapSize(fs::path(n->dataDir) / "receivedfiles" / peer));
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", "x"}, {"file_id", "s1"}}).status, 200);

  EXPECT_EQ(get(&WebBrowser::apiDeleteSentFiles).status, 405);
  EXPECT_EQ(body(post(&WebBrowser::apiDeleteSentFiles, "")), json::Json({{"success", true}}));
  stats = body(get(&WebBrowser::apiFileStats));
  EXPECT_EQ(stats["sentCount"], 0);
  EXPECT_EQ(stats["receivedCount"], 2);
  EXPECT_TRUE(fs::is_directory(sent));
  EXPECT_EQ(get(&WebBrowser::apiFileDownload, {{"peer_id", "x"}, {"file_id", "s1"}}).status, 404);
}

TEST_F(FileRoutes, OpenLocationStartsTheOpenerOnTheFolder) {
  const fs::path file = receive(peer, "r1", "a.bin", "x");
  const fs::path bin = freshDir("fake-opener");
  const fs::path seen = bin / "seen.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen.string() << "\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const std::string open = R"({"peer_id":")" + peer + R"(","file_id":"r1"})";

  setenv("PATH", bin.c_str(), 1);
  auto res = body(post(&WebBrowser::apiFileOpenLocation, open));
  EXPECT_EQ(res, json::Json({{"success", true}}));
  EXPECT_TRUE(waitUntil([&] { return file::read_file(seen).value_or("") == file.parent_path().string(); }))
      << file::read_file(seen).value_or("(nothing)");

  setenv("PATH", freshDir("empty-path").c_str(), 1);
  res = body(post(&WebBrowser::apiFileOpenLocation, open));
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(res["error"], "Failed to open folder: exec: \"xdg-open\": executable file not found in $PATH");

  EXPECT_EQ(body(post(&WebBrowser::apiFileOpenLocation, R"({"peer_id":"p","file_id":"nope"})"))["error"],
            "File not found (no mapping for file id nope in receivedfiles or sentfiles)");
  fs::remove(file);
  EXPECT_EQ(body(post(&WebBrowser::apiFileOpenLocation, open))["error"], "File is not on disk yet: " + file.string());
  auto bad = post(&WebBrowser::apiFileOpenLocation, "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad request\n");
  EXPECT_EQ(get(&WebBrowser::apiFileOpenLocation).body, "method not allowed\n");
}

TEST_F(FileRoutes, SendRefusesBeforeSendingAndKeepsNothingWhenTheTransferFails) {
  Request req;
  req.method = "POST";
  req.set_header("Content-Type", "multipart/form-data; boundary=x");
  req.files.emplace("file", httplib::MultipartFormData{"file", "data", "a.txt", "text/plain"});
  EXPECT_EQ(body(call(&WebBrowser::apiFileSend, req))["error"], "peer_id is required");
  req.files.emplace("peer_id", httplib::MultipartFormData{"peer_id", peer, "", ""});
  auto failed = body(call(&WebBrowser::apiFileSend, req));
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to send file: ")) << failed;
  EXPECT_FALSE(fs::exists(fs::path(n->dataDir) / "sentfiles"));
  EXPECT_TRUE(n->GetDMs(peer).empty());
  EXPECT_EQ(body(post(&WebBrowser::apiFileSend, ""))["error"],
            "Failed to parse form: request Content-Type isn't multipart/form-data");
}

TEST_F(FileRoutes, NudgeRoutes) {
  auto wrong = get(&WebBrowser::apiSendNudge);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method not allowed\n");
  EXPECT_EQ(body(post(&WebBrowser::apiSendNudge, R"({"peer_id":5})"))["error"], "invalid request");
  EXPECT_EQ(body(get(&WebBrowser::apiPollNudges)), json::Json({{"success", true}, {"nudges", nullptr}}));
  {
    std::lock_guard lock(n->nudgeMu);
    n->pendingNudges.push_back({peer, "bob", std::chrono::system_clock::now()});
  }
  auto polled = body(get(&WebBrowser::apiPollNudges));
  ASSERT_EQ(polled["nudges"].size(), 1u);
  EXPECT_EQ(polled["nudges"][0]["from_peer"], peer);
  EXPECT_EQ(polled["nudges"][0]["from_domain"], "bob");
  EXPECT_TRUE(polled["nudges"][0]["timestamp"].is_string());
  EXPECT_EQ(body(get(&WebBrowser::apiPollNudges))["nudges"], nullptr);
}

// A virtual LAN that knows one peer's address.
class FilledTun : public node::TunManager {
 public:
  explicit FilledTun(std::string known) : known_(std::move(known)) { selfIP = "10.0.0.1"; }
  std::optional<std::string> GetPeerIP(std::string_view p) const override {
    if (p == known_) return "10.0.0.7";
    return std::nullopt;
  }

 private:
  std::string known_;
};

TEST_F(FileRoutes, PeerListNamesOnlineStateAndTheLanBranch) {
  const std::string other = randomPeer();
  const std::string offline = randomPeer();
  {
    std::unique_lock lock(n->onlinePeersMu);
    n->onlinePeers[peer] = true;
    n->onlinePeers[other] = true;
  }
  {
    std::unique_lock lock(n->domainMu);
    n->domains = {{"bob.tovr", peer}, {"carol.tovr", other}, {"dave.tovr", offline}, {"me.tovr", n->PeerID()}};
  }
  ASSERT_TRUE(file::write_file_atomic(fs::path(n->dataDir) / "private_peers.json",
                                      R"({"peers":[{"address":"/ip4/1.2.3.4/tcp/1/p2p/)" + peer +
                                          R"(","domain":"Bobby"},{"address":"bad","domain":"x"},7]})"));
  auto byId = [](const json::Json& list) {
    std::map<std::string, json::Json> out;
    for (const auto& e : list) out[e["id"]] = e;
    return out;
  };
  auto plain = byId(body(get(&WebBrowser::apiPeers))["peers"]);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[peer], json::Json({{"id", peer}, {"domain", "Bobby"}, {"online", true}}));
  EXPECT_EQ(plain[other]["domain"], "carol.tovr");
  EXPECT_EQ(byId(body(get(&WebBrowser::apiPeers, {{"includeBanned", "TRUE"}}))["peers"]).size(), 2u);
  auto all = byId(body(get(&WebBrowser::apiPeers, {{"includeBanned", "true"}}))["peers"]);
  ASSERT_EQ(all.size(), 3u) << "the node itself is never listed";
  EXPECT_EQ(all[offline], json::Json({{"id", offline}, {"domain", "dave.tovr"}, {"online", false}}));

  // The LAN details need private-peers mode, the virtual LAN setting and a manager.
  n->tunManager = std::make_shared<FilledTun>(peer);
  EXPECT_EQ(body(get(&WebBrowser::apiPeers))["peers"].size(), 2u);
  ASSERT_TRUE(file::write_file_atomic(fs::path(n->dataDir) / "settings.json",
                                      R"({"privatePeersEnabled":true,"tunEnabled":true})"));
  auto lan = body(get(&WebBrowser::apiPeers))["peers"];
  ASSERT_EQ(lan.size(), 3u);
  EXPECT_EQ(lan[0], json::Json({{"id", n->PeerID()}, {"domain", ""}, {"online", true}, {"lanIP", "10.0.0.1"}}));
  auto rest = byId(lan);
  EXPECT_EQ(rest[peer]["lanIP"], "10.0.0.7");
  EXPECT_FALSE(rest[other].contains("lanIP"));
}

TEST_F(FileRoutes, PeerLookup) {
  const fs::path peers = fs::path(n->dataDir) / "peers.json";
  const json::Json missing = {{"success", false}, {"domain", ""}};
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup))["error"], "peerId parameter required");
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup, {{"peerId", peer}})), missing);
  ASSERT_TRUE(file::write_file_atomic(peers, R"({")" + peer + R"(":{"domain":"bob.tovr"},"o":{"domain":3}})"));
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup, {{"peerId", peer}})),
            json::Json({{"success", true}, {"domain", "bob.tovr"}}));
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup, {{"peerId", "o"}})), json::Json({{"success", true}, {"domain", ""}}));
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup, {{"peerId", "unknown"}})), missing);
  ASSERT_TRUE(file::write_file_atomic(peers, R"({"a": 1})"));
  EXPECT_EQ(body(get(&WebBrowser::apiPeersLookup, {{"peerId", peer}}))["error"], "failed to parse peers.json");
}

}  // namespace
}  // namespace quorvane::portal
