// The administrator routes over real nodes on loopback: the role checks, the body checks
// and the exchanges with bootnodes that accept, refuse or are gone.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../bootnet/test_nodes.h"
#include "../node_base/test_servers.h"
#include "node/base/bootnode_activity.h"
#include "node/base/bootnode_pool.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "portal/api_admin.h"
#include "portal/server.h"
#include "portal/web_browser.h"

namespace quorvane::portal {
namespace {

using namespace node::testing;
using node::Node;

constexpr const char* kOther = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

TEST(AdminDiscovery, RecordsBecomeOneEntryPerPeer) {
  const std::string a = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  const std::string b = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
  auto got = listBootnodeRecords({
      "dnsaddr= /ip4/10.0.0.1/tcp/4001/p2p/" + a + "/d/m ",
      "dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + a,  // same peer again
      "/ip4/10.0.0.3/tcp/4001/p2p/" + b,           // no "dnsaddr="
      "dnsaddr=/ip4/10.0.0.4/tcp/4001",            // no "/p2p/"
      "dnsaddr=   ",
      "dnsaddr=/ip4/10.0.0.5/tcp/1/p2p/" + a + "/p2p-circuit/p2p/" + b,  // relayed: two "/p2p/"
      "dnsaddr=/ip4/10.0.0.6/tcp/4001/p2p/" + b,
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].peerId, a);
  EXPECT_EQ(got[0].address, "/ip4/10.0.0.1/tcp/4001/p2p/" + a + "/d/m");
  EXPECT_EQ(got[1].peerId, b);
  EXPECT_EQ(got[1].address, "/ip4/10.0.0.6/tcp/4001/p2p/" + b);
}

TEST(AdminDiscovery, UpdateIsOfferedOnlyForANewerKnownVersion) {
  struct Case {
    const char* current;
    const char* latest;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"1.2.0", "1.10.0", true},
                                         {"1.0.0.1", "1.0.1", true},
                                         {"2.0", "1.0", false},
                                         {"1.0", "1.0.0", false},
                                         {"Unknown", "1.0", false},
                                         {"1.0", "Unknown", false}}) {
    EXPECT_EQ(bootnodeUpdateAvailable(c.current, c.latest), c.want) << c.current << " -> " << c.latest;
  }
}

// One node with a portal of its own; bootnodes answer the administrator protocol.
class AdminRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<Node> makeBootnode(const std::string& adminId) {
    auto b = makeNode("admin-boot", true);
    auto s = std::make_shared<node::SystemSettings>();
    s->adminPeerID = adminId;
    b->settings = s;
    std::weak_ptr<Node> weak = b;
    EXPECT_TRUE(b->host->set_json_handler("/quorvane/admin/1.0.0", [weak](p2p::JsonRequest req) {
      auto n = weak.lock();
      return n ? n->handleAdminCommand(std::move(req)) : std::nullopt;
    }));
    return b;
  }

  // The local node, main administrator when `adminId` is its own ID ("self").
  void startLocal(const std::string& adminId, const std::vector<std::shared_ptr<Node>>& bootnodes = {}) {
    local = makeNode("admin-local");
    auto s = std::make_shared<node::SystemSettings>();
    s->adminPeerID = adminId == "self" ? local->PeerID() : adminId;
    s->discoveryDomain = "quorvane.test";
    local->settings = s;
    std::vector<std::string> records;
    for (const auto& b : bootnodes) {
      records.push_back("dnsaddr=" + fullAddr(*b));
      connectNodes(*local, *b);
    }
    local->bootnodePool = node::NewBootnodePool(
        *s, {.dnsLookup = [records](const std::string&) -> Result<std::vector<std::string>> { return records; },
             .dohLookup = [](const std::string&) -> Result<std::vector<std::string>> { return fail("no DoH"); },
             .isBusy = [](const std::string&) { return false; }});
    browser = std::make_unique<WebBrowser>(WebBrowser::ForNode(*local, nullptr));
    auto srv = PortalServer::Listen(*browser, {.port = 0});
    ASSERT_TRUE(srv);
    server = std::move(*srv);
    server->Start();
  }

  json::Json post(const std::string& path, const std::string& body = "") {
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_read_timeout(std::chrono::seconds(60));
    auto res = cli.Post(path, body, "application/json");
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << path;
    auto v = json::parse(res->body);
    EXPECT_TRUE(v) << res->body;
    return v ? *v : json::Json(nullptr);
  }

  static json::Json failure(const char* error) { return json::Json{{"success", false}, {"error", error}}; }
  static json::Json forwarded(int n, const std::string& lastError) {
    return json::Json{{"success", true}, {"bootnodesUpdated", n}, {"lastError", lastError}};
  }

  std::shared_ptr<Node> local;
  std::unique_ptr<WebBrowser> browser;
  std::unique_ptr<PortalServer> server;
};

const std::vector<std::string> kAdminRoutes{
    "/api/admin/bootnodes",         "/api/admin/bootnodes/ping",         "/api/admin/bootnodes/restart",
    "/api/admin/bootnodes/check-update", "/api/admin/bootnodes/update",  "/api/admin/bootnodes/console",
    "/api/admin/bootnodes/activities", "/api/admin/bootnodes/alias",     "/api/admin/settings/pages",
    "/api/admin/subadmins",         "/api/admin/subadmins/set",
};

TEST_F(AdminRoutes, AnOrdinaryUserIsRefusedEverywhereAndNothingChanges) {
  startLocal(kOther);
  const std::string body = R"({"peer_id": ")" + std::string(kOther) + R"(", "alias": "x", "page": "games",
      "visible": false, "is_admin": true})";
  for (const auto& path : kAdminRoutes) EXPECT_EQ(post(path, body), failure("Admin access required")) << path;
  EXPECT_TRUE(local->GetPageVisibility().empty());
  EXPECT_TRUE(local->GetSubAdmins().empty());
  EXPECT_TRUE(local->GetBootnodeAliases().empty());
  // The page flags are open to everybody, empty until a flag is set.
  EXPECT_EQ(post("/api/settings/pages"), (json::Json{{"success", true}, {"pages", json::Json::object()}}));
}

TEST_F(AdminRoutes, ASubAdministratorMaySetAliasesOnly) {
  startLocal(kOther);
  local->SetSubAdmin(local->PeerID(), true);
  for (const char* path : {"/api/admin/settings/pages", "/api/admin/subadmins", "/api/admin/subadmins/set"}) {
    EXPECT_EQ(post(path, R"({"page":"games","visible":false,"peer_id":"x","is_admin":true})"),
              failure("Admin access required"))
        << path;
  }
  EXPECT_EQ(post("/api/admin/bootnodes/alias", R"({"peer_id":"P1","alias":"north"})"), forwarded(0, ""));
  EXPECT_EQ(local->GetBootnodeAliases().at("P1"), "north");
  EXPECT_EQ(post("/api/admin/bootnodes/activities"), (json::Json{{"success", true}, {"activities", json::Json::object()}}));
}

TEST_F(AdminRoutes, BadBodiesGetTheirTexts) {
  startLocal("self");
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  const std::vector<Case> cases{
      {"/api/admin/settings/pages", "not json", "page and visible required"},
      {"/api/admin/settings/pages", R"({"page":"games"})", "page and visible required"},
      {"/api/admin/settings/pages", R"({"page":"games","visible":null})", "page and visible required"},
      {"/api/admin/settings/pages", R"({"page":"","visible":true})", "page and visible required"},
      {"/api/admin/settings/pages", R"({"page":"games","visible":"no"})", "page and visible required"},
      {"/api/admin/subadmins/set", "", "peer_id and is_admin required"},
      {"/api/admin/subadmins/set", R"({"peer_id":"","is_admin":true})", "peer_id and is_admin required"},
      {"/api/admin/subadmins/set", R"({"peer_id":"x"})", "peer_id and is_admin required"},
      {"/api/admin/subadmins/set", R"({"peer_id":"not-a-peer","is_admin":true})", "invalid peer ID"},
      {"/api/admin/bootnodes/alias", R"({"alias":"x"})", "peer_id required"},
      {"/api/admin/bootnodes/alias", R"({"peer_id":7})", "peer_id required"},
      {"/api/admin/bootnodes/ping", "{", "Invalid request"},
      {"/api/admin/bootnodes/restart", R"({"peer_id":"nope"})", "Invalid peer ID"},
      {"/api/admin/bootnodes/console", R"({"peer_id":""})", "Invalid peer ID"},
      {"/api/admin/bootnodes/update", R"({"peer_id":5})", "Invalid request"},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), failure(c.error)) << c.path << " " << c.body;
  EXPECT_TRUE(local->GetPageVisibility().empty());
  EXPECT_TRUE(local->GetSubAdmins().empty());
  EXPECT_TRUE(local->GetBootnodeAliases().empty());

  // No bootnode in reach: the change stands and says so.
  EXPECT_EQ(post("/api/admin/settings/pages", R"({"page":"games","visible":false})"), forwarded(0, ""));
  EXPECT_EQ(post("/api/settings/pages"), (json::Json{{"success", true}, {"pages", {{"games", false}}}}));
}

TEST_F(AdminRoutes, BootnodesThatAcceptRefuseOrAreGone) {
  auto accepting = makeBootnode("");  // admin ID set below, once the local ID is known
  auto refusing = makeBootnode(kOther);
  startLocal("self", {accepting, refusing});
  std::const_pointer_cast<node::SystemSettings>(accepting->settings)->adminPeerID = local->PeerID();
  const std::string sub = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

  EXPECT_EQ(post("/api/admin/subadmins/set", R"({"peer_id":")" + sub + R"(","is_admin":true})"),
            forwarded(1, "admin access required"));
  EXPECT_TRUE(accepting->IsSubAdmin(sub));
  EXPECT_FALSE(refusing->IsSubAdmin(sub));
  EXPECT_EQ(post("/api/admin/subadmins"), (json::Json{{"success", true}, {"sub_admins", {sub}}}));

  auto body = [](const Node& n) { return R"({"peer_id":")" + n.PeerID() + R"("})"; };
  // A refused restart is reported as refused; an accepted one as acknowledged (this
  // bootnode has no task group, so it answers without restarting).
  EXPECT_EQ(post("/api/admin/bootnodes/restart", body(*refusing)), failure("admin access required"));
  EXPECT_EQ(post("/api/admin/bootnodes/restart", body(*accepting)),
            (json::Json{{"success", true}, {"message", "Restart command acknowledged"}}));
  // Without an update server the bootnode's download fails and its error comes back.
  EXPECT_EQ(post("/api/admin/bootnodes/update", body(*accepting)),
            failure("failed to download update: no update server configured"));
  // An update server that is down leaves the latest version unknown.
  std::const_pointer_cast<node::SystemSettings>(local->settings)->updateServer = "https://127.0.0.1:1";
  EXPECT_EQ(post("/api/admin/bootnodes/check-update", body(*accepting)),
            (json::Json{{"success", true},
                        {"currentVersion", "1.0.0.1"},
                        {"latestVersion", "Unknown"},
                        {"updateAvailable", false}}));
  auto ping = post("/api/admin/bootnodes/ping", body(*accepting));
  EXPECT_EQ(ping.value("online", false), true);
  EXPECT_EQ(ping.value("version", ""), "1.0.0.1");
  EXPECT_EQ(ping["latency"], ping["pingTime"]);
  auto console = post("/api/admin/bootnodes/console", body(*accepting));
  EXPECT_EQ(console.value("success", false), true);
  EXPECT_FALSE(console["logs"].empty());
  EXPECT_EQ(post("/api/admin/bootnodes/console", body(*refusing)), failure("admin access required"));
  EXPECT_EQ(post("/api/admin/bootnodes/activities"), (json::Json{{"success", true}, {"activities", json::Json::object()}}));

  // A bootnode that is gone: the change still stands locally and the failure is reported.
  retire(refusing);
  auto alias = post("/api/admin/bootnodes/alias", R"({"peer_id":")" + accepting->PeerID() + R"(","alias":"north"})");
  EXPECT_EQ(alias.value("bootnodesUpdated", -1), 1);
  EXPECT_FALSE(alias.value("lastError", "").empty());
  EXPECT_EQ(local->GetBootnodeAliases().at(accepting->PeerID()), "north");
  EXPECT_EQ(accepting->GetBootnodeAliases().at(accepting->PeerID()), "north");
  auto gone = post("/api/admin/bootnodes/console", body(*refusing));
  EXPECT_EQ(gone.value("success", true), false);
  EXPECT_TRUE(gone.value("error", "").starts_with("Failed to connect to bootnode: ")) << gone.dump();
}

TEST_F(AdminRoutes, TheListShowsConnectedBootnodesOnlineAndDialsNoOther) {
  auto connectedBoot = makeBootnode("");
  auto unconnected = makeBootnode("");
  startLocal("self", {connectedBoot});
  std::const_pointer_cast<node::SystemSettings>(connectedBoot->settings)->adminPeerID = local->PeerID();
  local->SetBootnodeAlias(connectedBoot->PeerID(), "north");
  node::testing::Dnsmasq dns("test", {"_dnsaddr.quorvane.test,dnsaddr=" + fullAddr(*connectedBoot) + "/d",
                                      "_dnsaddr.quorvane.test,dnsaddr=" + fullAddr(*connectedBoot),
                                      "_dnsaddr.quorvane.test,dnsaddr=" + fullAddr(*unconnected),
                                      "_dnsaddr.quorvane.test,dnsaddr=/ip4/127.0.0.1/tcp/1",
                                      "_dnsaddr.quorvane.test,other=/ip4/127.0.0.1/tcp/1/p2p/" + unconnected->PeerID()});
  std::const_pointer_cast<node::SystemSettings>(local->settings)->dnsResolver = dns.server();
  ASSERT_TRUE(local->host->add_addrs(unconnected->host->id(), tcpAddrs(*unconnected), std::chrono::minutes(5)));

  auto list = post("/api/admin/bootnodes");
  ASSERT_EQ(list.value("success", false), true) << list;
  ASSERT_EQ(list["bootnodes"].size(), 2u) << list;  // resolver order is not record order
  for (const auto& e : list["bootnodes"]) {
    if (e.value("peerId", "") == connectedBoot->PeerID()) {
      EXPECT_EQ(e.value("status", ""), "online") << e;
      EXPECT_EQ(e.value("version", ""), "1.0.0.1") << e;
      EXPECT_EQ(e.value("alias", ""), "north") << e;
    } else {
      EXPECT_EQ(e.value("peerId", ""), unconnected->PeerID()) << e;
      EXPECT_EQ(e.value("status", ""), "offline") << e;
      EXPECT_EQ(e.value("version", ""), "Unknown") << e;
      EXPECT_EQ(e.value("latency", -1), 0) << e;
    }
  }
  EXPECT_EQ(local->host->connectedness(unconnected->host->id()), p2p::Connectedness::NotConnected);

  // The ping route does dial a known but unconnected bootnode.
  auto ping = post("/api/admin/bootnodes/ping", R"({"peer_id":")" + unconnected->PeerID() + R"("})");
  EXPECT_EQ(ping.value("online", false), true) << ping;

  // A busy bootnode shows its activity, started in whole Unix seconds.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  node::SetBootnodeActivity(connectedBoot->PeerID(), "register", "alice");
  auto activities = post("/api/admin/bootnodes/activities")["activities"];
  ASSERT_TRUE(activities.contains(connectedBoot->PeerID())) << activities;
  const auto& a = activities[connectedBoot->PeerID()];
  EXPECT_EQ(a.value("action", ""), "register");
  EXPECT_EQ(a.value("target", ""), "alice");
  EXPECT_NEAR(a.value("startedAt", std::int64_t{0}), now, 5);
  node::ClearBootnodeActivity(connectedBoot->PeerID());
}

TEST_F(AdminRoutes, CheckUpdateComparesVersionNumbers) {
  auto boot = makeBootnode("");
  startLocal("self", {boot});
  std::const_pointer_cast<node::SystemSettings>(boot->settings)->adminPeerID = local->PeerID();
  std::string latest;
  auto cert = node::testing::makeSelfSignedCert(boot->dataDir);
  node::testing::HttpsFake server(cert, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/apps/version.json") return void(res.status = 404);
    res.set_content(R"({"version":")" + latest + R"("})", "application/json");
  });
  auto settings = std::const_pointer_cast<node::SystemSettings>(local->settings);
  settings->updateServer = "https://" + server.hostPort();
  settings->caFile = cert.certFile.string();
  struct Case {
    std::string current;
    std::string latest;
    bool available;
  };
  for (const auto& c : std::vector<Case>{{"1.2.0", "1.10.0", true}, {"2.0", "1.0", false}, {"1.0", "1.0.0", false}}) {
    ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(boot->dataDir) / "version.json",
                                        R"({"version":")" + c.current + R"("})"));
    latest = c.latest;
    EXPECT_EQ(post("/api/admin/bootnodes/check-update", R"({"peer_id":")" + boot->PeerID() + R"("})"),
              (json::Json{{"success", true},
                          {"currentVersion", c.current},
                          {"latestVersion", c.latest},
                          {"updateAvailable", c.available}}))
        << c.current << " -> " << c.latest;
  }
}

TEST_F(AdminRoutes, AFailedLookupAnswersAnEmptyList) {
  startLocal("self");
  std::const_pointer_cast<node::SystemSettings>(local->settings)->dnsResolver =
      "127.0.0.1:" + std::to_string(node::testing::freeLoopbackPort());
  auto list = post("/api/admin/bootnodes");
  EXPECT_EQ(list.value("success", false), true);
  EXPECT_TRUE(list["bootnodes"].empty());
  EXPECT_TRUE(list.value("error", "").starts_with("DNS lookup failed: ")) << list;
}

}  // namespace
}  // namespace quorvane::portal
