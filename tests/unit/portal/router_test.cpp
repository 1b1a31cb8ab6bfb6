// The API route table and the prefix dispatch, through a real HTTP client.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvane::portal {
namespace {

using testing::Portal;

// Every API path of the portal.
const std::vector<std::string> kApiPaths = {
    "/api/admin/ban-peer", "/api/admin/bootnodes", "/api/admin/bootnodes/activities",
    "/api/admin/bootnodes/alias", "/api/admin/bootnodes/check-update", "/api/admin/bootnodes/console",
    "/api/admin/bootnodes/ping", "/api/admin/bootnodes/restart", "/api/admin/bootnodes/update",
    "/api/admin/contract-read", "/api/admin/contract-write", "/api/admin/domains/delete",
    "/api/admin/games/poker/create", "/api/admin/games/poker/delete", "/api/admin/games/poker/tables",
    "/api/admin/settings/pages", "/api/admin/subadmins", "/api/admin/subadmins/set", "/api/admin/unban-peer",
    "/api/backup/create", "/api/backup/download", "/api/backup/download-key", "/api/backup/open-folder",
    "/api/backup/stats", "/api/ban/check", "/api/ban/status", "/api/bookmarks", "/api/bookmarks/delete",
    "/api/call/accept", "/api/call/active", "/api/call/end", "/api/call/ice", "/api/call/initiate",
    "/api/call/mute", "/api/call/reject", "/api/call/sdp", "/api/call/signals", "/api/call/state",
    "/api/dm/accept", "/api/dm/clear-all", "/api/dm/delete", "/api/dm/delete-message", "/api/dm/edit-message",
    "/api/dm/mark-read", "/api/dm/notifications", "/api/dm/pending", "/api/domain-payments",
    "/api/domain-payments/mark-seen", "/api/domain-payments/notify", "/api/domain/delete",
    "/api/domain/register", "/api/domains", "/api/faucet/claim", "/api/faucet/status", "/api/file/delete-sent",
    "/api/file/download", "/api/file/open-location", "/api/file/send", "/api/file/stats", "/api/games/list",
    "/api/games/poker/action", "/api/games/poker/create", "/api/games/poker/events", "/api/games/poker/join",
    "/api/games/poker/leave", "/api/games/poker/start", "/api/games/poker/state", "/api/games/poker/tables",
    "/api/message/dm", "/api/message/poll", "/api/message/send", "/api/node", "/api/nodeinfo",
    "/api/notification-settings", "/api/notifications", "/api/notifications/clear", "/api/notifications/read",
    "/api/nudge/poll", "/api/nudge/send", "/api/peers", "/api/peers/lookup", "/api/ping", "/api/portscan",
    "/api/privacy", "/api/privacy/check-peer", "/api/privacy/network", "/api/private-peers", "/api/profile",
    "/api/restart", "/api/room/create", "/api/room/delete", "/api/room/join", "/api/room/leave",
    "/api/room/messages", "/api/rooms", "/api/settings/pages", "/api/tun/check", "/api/tun/init",
    "/api/tun/install-vc-runtime", "/api/tun/recreate", "/api/updates/apk-path", "/api/updates/check",
    "/api/updates/download", "/api/updates/progress", "/api/updates/restart", "/api/upload-profile-photo",
    "/api/wallet", "/api/wallet/balances", "/api/wallet/send-tokens", "/api/wallet/token-balance",
    "/api/wallet/transactions", "/api/window-state",
};

// Routes whose handlers are built answer for real; every other one says so with 501.
const std::set<std::string> kBuilt = {"/api/node",     "/api/nodeinfo",    "/api/ping",
                                      "/api/portscan", "/api/tun/check",   "/api/tun/init",
                                      "/api/tun/install-vc-runtime",       "/api/tun/recreate",
                                      "/api/domains",  "/api/domain/register", "/api/domain/delete",
                                      "/api/admin/domains/delete", "/api/bookmarks", "/api/bookmarks/delete",
    "/api/admin/bootnodes", "/api/admin/bootnodes/activities", "/api/admin/bootnodes/alias",
    "/api/admin/bootnodes/check-update", "/api/admin/bootnodes/console", "/api/admin/bootnodes/ping",
    "/api/admin/bootnodes/restart", "/api/admin/bootnodes/update", "/api/admin/settings/pages",
    "/api/admin/subadmins", "/api/admin/subadmins/set", "/api/settings/pages"};
// Built routes that answer a GET with a method refusal of their own (405 in plain text).
const std::set<std::string> kBuiltRefusingGet = {"/api/domain-payments/mark-seen", "/api/domain-payments/notify",
                                                 "/api/notifications/clear", "/api/notifications/read",
                                                 "/api/wallet/send-tokens"};
// Built routes that answer a GET without a chain or a node behind the portal.
const std::set<std::string> kBuiltWallet = {"/api/domain-payments", "/api/faucet/claim", "/api/faucet/status",
                                            "/api/notifications", "/api/wallet", "/api/wallet/balances",
                                            "/api/wallet/token-balance", "/api/wallet/transactions"};
// Built routes that need a real node: over the fake one they answer without 501.
const std::set<std::string> kBuiltOverNode = {
    "/api/backup/create",       "/api/backup/download",   "/api/backup/download-key",
    "/api/backup/open-folder",  "/api/backup/stats",      "/api/notification-settings",
    "/api/private-peers",       "/api/profile",           "/api/restart",
    "/api/updates/apk-path",    "/api/updates/check",     "/api/updates/download",
    "/api/updates/progress",    "/api/updates/restart",   "/api/upload-profile-photo",
    "/api/window-state"};
// Built routes that need the node itself; without one they answer 503.
const std::set<std::string> kNeedNode = {
    "/api/dm/accept",        "/api/dm/clear-all",     "/api/dm/delete",         "/api/dm/delete-message",
    "/api/dm/edit-message",  "/api/dm/mark-read",     "/api/dm/notifications",  "/api/dm/pending",
    "/api/message/dm",       "/api/message/poll",     "/api/privacy",           "/api/privacy/check-peer",
    "/api/privacy/network",  "/api/message/send",     "/api/room/create",       "/api/room/delete",
    "/api/room/join",        "/api/room/leave",       "/api/room/messages",     "/api/rooms",
    "/api/file/delete-sent", "/api/file/download", "/api/file/open-location", "/api/file/send", "/api/file/stats",
    "/api/nudge/poll",       "/api/nudge/send",    "/api/peers",              "/api/peers/lookup",
    "/api/call/accept",      "/api/call/active",      "/api/call/end",          "/api/call/ice",
    "/api/call/initiate",    "/api/call/mute",        "/api/call/reject",       "/api/call/sdp",
    "/api/call/signals",     "/api/call/state"};
// Built routes that need a running node; their own tests cover them.
const std::set<std::string> kGamesNeedNode = {"/api/admin/games/poker/create", "/api/admin/games/poker/delete", "/api/admin/games/poker/tables", "/api/games/list", "/api/games/poker/action", "/api/games/poker/create", "/api/games/poker/events", "/api/games/poker/join", "/api/games/poker/leave", "/api/games/poker/start", "/api/games/poker/state", "/api/games/poker/tables"};
// Moderation routes answered on a GET without body: status, content type, body. The
// admin routes set no type on a refusal, so the server names what it sniffs.
struct Answer {
  int status;
  std::string type;
  std::string body;
};
const std::map<std::string, Answer> kModeration = {
    {"/api/admin/ban-peer", {200, "text/plain; charset=utf-8", "{\"error\":\"invalid request\",\"success\":false}\n"}},
    {"/api/admin/unban-peer", {200, "text/plain; charset=utf-8", "{\"error\":\"invalid request\",\"success\":false}\n"}},
    {"/api/admin/contract-read", {200, "text/plain; charset=utf-8", "{\"error\":\"invalid request\",\"success\":false}\n"}},
    {"/api/admin/contract-write", {200, "text/plain; charset=utf-8", "{\"error\":\"invalid request\",\"success\":false}\n"}},
    {"/api/ban/status", {200, "application/json", "{\"isBanned\":false,\"success\":true}\n"}},
    {"/api/ban/check", {405, "text/plain; charset=utf-8", "method not allowed\n"}},
};

TEST(RouteTable, HoldsExactlyTheApiPaths) {
  ASSERT_EQ(kApiPaths.size(), 112u);
  std::vector<std::string> table;
  std::set<std::string_view> handlers;
  for (const auto& r : WebBrowser::routes()) {
    table.emplace_back(r.path);
    handlers.insert(r.name);
  }
  EXPECT_EQ(table, kApiPaths);
  EXPECT_EQ(handlers.size(), 111u);
}

TEST(RouteTable, RestartPathsShareOneHandler) {
  const WebBrowser::Route* a = nullptr;
  const WebBrowser::Route* b = nullptr;
  for (const auto& r : WebBrowser::routes()) {
    if (r.path == "/api/restart") a = &r;
    if (r.path == "/api/updates/restart") b = &r;
  }
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->handler == b->handler);
  EXPECT_TRUE(a->handler == &WebBrowser::apiRestart);
}

TEST(Router, EveryApiPathReachesItsHandler) {
  Portal portal;
  auto cli = portal.client();
  for (const auto& path : kApiPaths) {
    SCOPED_TRACE(path);
    if (kGamesNeedNode.contains(path)) continue;
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    if (kBuiltRefusingGet.contains(path)) {
      EXPECT_EQ(res->status, 405);
    } else if (kBuiltOverNode.contains(path)) {
      EXPECT_NE(res->status, 501);
    } else if (kBuilt.contains(path) || kBuiltWallet.contains(path)) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    } else if (auto m = kModeration.find(path); m != kModeration.end()) {
      EXPECT_EQ(res->status, m->second.status);
      EXPECT_EQ(res->get_header_value("Content-Type"), m->second.type);
      EXPECT_EQ(res->body, m->second.body);
    } else if (kNeedNode.contains(path)) {
      EXPECT_EQ(res->status, 503);
    } else {
      EXPECT_EQ(res->status, 501);
      EXPECT_EQ(res->body, "not implemented\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, UnknownApiPathsGetTheNotFoundForm) {
  Portal portal;
  auto cli = portal.client();
  for (std::string path : {"/api/node/", "/api/Node", "/api/NODEINFO", "/api/", "/api/nodeinfo/x",
                           "/api/domain-payments/add", "/api/quit-and-open-folder", "/api/open-binary-folder",
                           "/api//node", "/api/node%2F"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST(Router, QueryIsNotPartOfTheMatch) {
  Portal portal;
  auto cli = portal.client();
  auto plain = cli->Get("/api/node");
  auto query = cli->Get("/api/node?x=1&peer=abc");
  ASSERT_TRUE(plain && query);
  EXPECT_EQ(query->status, 200);
  EXPECT_EQ(query->body, plain->body);
}

TEST(Router, MethodDoesNotChooseTheRoute) {
  Portal portal;
  auto cli = portal.client();
  // The own-address route takes any method.
  EXPECT_EQ(cli->Post("/api/wallet", "{}", "application/json")->status, 200);
  EXPECT_EQ(cli->Put("/api/wallet", "{}", "application/json")->status, 200);
  EXPECT_EQ(cli->Delete("/api/wallet")->status, 200);
  EXPECT_EQ(cli->Options("/api/wallet")->status, 200);
  EXPECT_EQ(cli->Post("/api/nope", "", "text/plain")->status, 404);
}

TEST(Router, PrefixesGoToTheirHandlersOthersToTheWebApp) {
  Portal portal;
  auto cli = portal.client();
  struct Case {
    const char* path;
    int status;
  };
  // "/profile/" finds no photo over the fake node and the site routes, without a node, fail
  // to resolve; without the closing slash a path is a page of the web app, served index.html.
  for (Case c : {Case{"/proxy/alice.tovr/", 404}, Case{"/lanproxy/10.0.0.2/", 400}, Case{"/browse/alice.tovr", 502},
                 Case{"/profile/photo.jpg", 404}, Case{"/proxy", 200}, Case{"/lanproxy", 200}, Case{"/browse", 200},
                 Case{"/profile", 200}, Case{"/profilex/a", 200}, Case{"/api", 200}, Case{"/API/node", 200}}) {
    SCOPED_TRACE(c.path);
    auto res = cli->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace quorvane::portal
