#include <gtest/gtest.h>

#include <string>

#include "node/web/http_proxy.h"

using namespace quorvane::node::web;
using quorvane::json::Json;

namespace {

TEST(ProxyHead, RequestLineAndHeaders) {
  auto r = parseRequestHead("GET http://site.tovr/a HTTP/1.1\r\nHost: site.tovr\r\nX-A:  1 \r\nX-A: 2\r\n"
                            ": nameless\r\nno colon\r\nAccept: a:b\r\n\r\nbody: ignored\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "http://site.tovr/a");
  EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"Host", "site.tovr"}, {"X-A", "2"}, {"Accept", "a:b"}}));
  for (const char* bad : {"GET /\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n", "\r\n"})
    EXPECT_FALSE(parseRequestHead(bad)) << bad;
}

TEST(ProxyHead, HostAndPathOfTarget) {
  struct Case {
    std::string target, hostHeader, host, path;
  } cases[] = {
      {"http://site.tovr/a/b?x=1", "", "site.tovr", "/a/b?x=1"},
      {"/a/b?x=1", "site.tovr", "site.tovr", "/a/b?x=1"},
      {"http://site.tovr:8080/", "", "site.tovr:8080", "/"},
      {"http://site.tovr", "", "site.tovr", "/"},
      {"other:443", "other:443", "other:443", "other:443"},
      {"/x", "", "", "/x"},
  };
  for (const auto& c : cases) {
    ProxyRequest req{"GET", c.target, {}};
    if (!c.hostHeader.empty()) req.headers["Host"] = c.hostHeader;
    const auto t = proxyTarget(req);
    EXPECT_EQ(t.host, c.host) << c.target;
    EXPECT_EQ(t.path, c.path) << c.target;
  }
}

TEST(ProxyHead, SitePathDropsQueryAndDecodes) {
  EXPECT_EQ(sitePathOf("/app.js?v=3"), "/app.js");
  EXPECT_EQ(sitePathOf("/my%20page.html"), "/my page.html");
  EXPECT_EQ(sitePathOf("/a#frag"), "/a");
  EXPECT_EQ(sitePathOf("/bad%2"), "/bad%2");
  EXPECT_EQ(sitePathOf("/bad%zz"), "/bad%zz");
}

TEST(ProxyAnswer, RecomputesFramingAndDropsUnsafeHeaders) {
  Json a = {{"status_code", 200},
            {"headers",
             {{"Content-Type", "image/png"},
              {"Content-Length", "5"},
              {"transfer-encoding", "chunked"},
              {"Connection", "keep-alive"},
              {"X-Evil", "a\r\nSet-Cookie: x=1"},
              {"X-Nul", std::string("a\0b", 3)}}},
            {"body", "aGVsbG8gd29ybGQ="},
            {"is_base64", true}};
  const std::string out = formatResponse(a);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
}

TEST(ProxyAnswer, ErrorsAndUnknownStatus) {
  const std::string bad = formatResponse(Json{{"status_code", 200}, {"body", "!!"}, {"is_base64", true}});
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n")) << bad;
  EXPECT_NE(bad.find("Failed to decode base64 content: "), std::string::npos);
  // A bootnode's own failure carries no headers.
  EXPECT_EQ(formatResponse(Json{{"status_code", 502}, {"body", "Failed to reach target peer"}}),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 27\r\nConnection: close\r\n\r\nFailed to reach target peer");
  EXPECT_TRUE(formatResponse(Json{{"status_code", 299}, {"body", ""}}).starts_with("HTTP/1.1 299 Unknown\r\n"));

  const std::string page = errorResponse(404, "Not Found", "Domain not found: <b>&'\"");
  const auto body = page.substr(page.find("\r\n\r\n") + 4);
  EXPECT_NE(page.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos);
  EXPECT_EQ(body,
            "<!DOCTYPE html>\n<html>\n<head><title>404 Not Found</title></head>\n<body>\n<h1>404 Not Found</h1>\n"
            "<p>Domain not found: &lt;b&gt;&amp;&#39;&#34;</p>\n</body>\n</html>");
}

}  // namespace
