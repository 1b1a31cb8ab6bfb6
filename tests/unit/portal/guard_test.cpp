// Other web sites are kept out: only this server's own Host, and for writes its own
// Origin, are served.

#include <gtest/gtest.h>

#include "fixture.h"
#include "portal/local_origin.h"

namespace quorvane::portal {
namespace {

using testing::Portal;

TEST(LocalOriginGuard, HostNames) {
  LocalOriginGuard guard(8080);
  for (const char* ok : {"127.0.0.1:8080", "localhost:8080", "LocalHost:8080"}) {
    EXPECT_TRUE(guard.host_allowed(ok)) << ok;
  }
  for (const char* bad : {"", "127.0.0.1", "localhost", "127.0.0.1:8081", "127.0.0.1:80800", "evil.example:8080",
                          "localhost.evil.example:8080", "127.0.0.1.nip.io:8080", "[::1]:8080", "0.0.0.0:8080",
                          "127.0.0.2:8080", " 127.0.0.1:8080", "x127.0.0.1:8080", "127.0.0.1:8080 "}) {
    EXPECT_FALSE(guard.host_allowed(bad)) << bad;
  }
}

TEST(LocalOriginGuard, Origins) {
  LocalOriginGuard guard(8080);
  for (const char* ok : {"http://127.0.0.1:8080", "http://localhost:8080"}) {
    EXPECT_TRUE(guard.origin_allowed(ok)) << ok;
  }
  for (const char* bad : {"null", "", "https://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1",
                          "http://127.0.0.1:9090", "http://evil.example", "http://localhost:8080.evil.example",
                          "http://evil.example/http://127.0.0.1:8080", "file://"}) {
    EXPECT_FALSE(guard.origin_allowed(bad)) << bad;
  }
}

TEST(PortalGuard, ForeignHostIsRefused) {
  Portal portal;
  auto cli = portal.client();
  std::string port = std::to_string(portal.port());
  // A rebinding page reaches the server under its own name; the port follows the server.
  for (std::string host : {"evil.example:" + port, std::string("127.0.0.1:8080"), "localhost.evil.example:" + port}) {
    if (port == "8080" && host == "127.0.0.1:8080") continue;
    SCOPED_TRACE(host);
    for (const char* path : {"/api/nodeinfo", "/", "/static/app.js"}) {
      auto res = cli->Get(path, {{"Host", host}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, "Forbidden\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  auto local = cli->Get("/api/nodeinfo", {{"Host", "localhost:" + port}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

TEST(PortalGuard, CrossSiteWritesAreRefusedSameOriginPasses) {
  Portal portal;
  auto cli = portal.client();
  std::string port = std::to_string(portal.port());
  for (std::string origin : {std::string("http://evil.example"), std::string("null"), "https://127.0.0.1:" + port,
                             std::string("http://127.0.0.1:1")}) {
    SCOPED_TRACE(origin);
    auto res = cli->Post("/api/nodeinfo", {{"Origin", origin}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, "Forbidden\n");
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    auto del = cli->Delete("/api/nodeinfo", {{"Origin", origin}}, "", "text/plain");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 403);
  }
  for (std::string origin : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    SCOPED_TRACE(origin);
    auto res = cli->Post("/api/nodeinfo", {{"Origin", origin}}, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // No Origin at all (a tool, not a browser page) and reads with any Origin pass.
  EXPECT_EQ(cli->Post("/api/nodeinfo", "{}", "application/json")->status, 200);
  EXPECT_EQ(cli->Get("/api/nodeinfo", {{"Origin", "http://evil.example"}})->status, 200);
}

TEST(PortalGuard, MissingOrRepeatedHostIsRefused) {
  Portal portal;
  std::string host = portal.host();
  std::string none = testing::raw_exchange(portal.port(), "GET /api/nodeinfo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(none.starts_with("HTTP/1.1 403 ")) << none;
  std::string twice = testing::raw_exchange(
      portal.port(), "GET /api/nodeinfo HTTP/1.1\r\nHost: " + host + "\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(twice.starts_with("HTTP/1.1 403 ")) << twice;
  std::string good =
      testing::raw_exchange(portal.port(), "GET /api/nodeinfo HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(good.starts_with("HTTP/1.1 200 ")) << good;
}

}  // namespace
}  // namespace quorvane::portal
