// The server itself: bind errors as values, many open connections, answer forms.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "portal/answer.h"

namespace quorvane::portal {
namespace {

using namespace std::chrono_literals;
using testing::Portal;

TEST(PortalServer, PortInUseIsAnErrorValue) {
  Portal first;
  WebBrowser::Parts parts;
  parts.info = first.node;
  WebBrowser browser(parts);
  auto second = PortalServer::Listen(browser, {.port = first.port()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to bind HTTP server: listen tcp 127.0.0.1:" +
                                          std::to_string(first.port()) + ": bind: address already in use");
  // The first server is untouched.
  EXPECT_EQ(first.client()->Get("/api/nodeinfo")->status, 200);
}

TEST(PortalServer, StopsWithIdleConnectionsOpenAndFreesThePort) {
  auto portal = std::make_unique<Portal>();
  int port = portal->port();
  auto cli = portal->client();
  ASSERT_EQ(cli->Get("/api/nodeinfo")->status, 200);  // leaves a keep-alive connection open
  auto start = std::chrono::steady_clock::now();
  portal.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  WebBrowser::Parts parts;
  parts.info = std::make_shared<testing::FakeNode>();
  WebBrowser browser(parts);
  auto again = PortalServer::Listen(browser, {.port = port});
  EXPECT_TRUE(again) << again.error().message();
}

TEST(PortalServer, UnstartedServerReleasesItsPort) {
  WebBrowser::Parts parts;
  parts.info = std::make_shared<testing::FakeNode>();
  WebBrowser browser(parts);
  int port = 0;
  {
    auto s = PortalServer::Listen(browser, {.port = 0});
    ASSERT_TRUE(s);
    port = (*s)->port();
  }
  auto again = PortalServer::Listen(browser, {.port = port});
  EXPECT_TRUE(again) << again.error().message();
}

// Connections that are open but quiet (as event streams and a browser's spare
// connections are) must not keep a new request waiting.
TEST(PortalServer, ManyOpenConnectionsDoNotStarveNewRequests) {
  Portal portal;
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portal.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  auto cli = portal.client();
  cli->set_read_timeout(2);
  auto res = cli->Get("/api/nodeinfo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(PortalServer, BodilessPostIsAnsweredAtOnce) {
  Portal portal;
  auto start = std::chrono::steady_clock::now();
  std::string reply = testing::raw_exchange(
      portal.port(), "POST /api/nodeinfo HTTP/1.1\r\nHost: " + portal.host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(PortalServer, JsonAnswersAreNeverCompressed) {
  Portal portal;
  auto res = portal.client()->Get("/api/nodeinfo", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  EXPECT_EQ(res->body.back(), '\n');
}

TEST(Answers, Forms) {
  Response res;
  res.set_header("Content-Length", "99");
  write_error(res, 405, "Method not allowed");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "Method not allowed\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(res.has_header("Content-Length"));

  Response ok;
  write_json(ok, json::Json{{"success", true}, {"b", "<&>"}, {"a", 1}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\",\"success\":true}\n");
  EXPECT_EQ(ok.get_header_value("Content-Type"), "application/json");

  Response failure;
  write_json_failure(failure, "no domain registered");
  EXPECT_EQ(failure.body, "{\"error\":\"no domain registered\",\"success\":false}\n");
}

TEST(Answers, MethodRefusals) {
  Request post;
  post.method = "POST";
  struct Case {
    MethodRefusal refusal;
    int status;
    const char* body;
  };
  for (Case c : {Case{MethodRefusal::JsonLower, 200, "{\"error\":\"method not allowed\",\"success\":false}\n"},
                 Case{MethodRefusal::JsonCapital, 200, "{\"error\":\"Method not allowed\",\"success\":false}\n"},
                 Case{MethodRefusal::PlainCapital, 405, "Method not allowed\n"},
                 Case{MethodRefusal::PlainLower, 405, "method not allowed\n"}}) {
    Response res;
    EXPECT_FALSE(allow_methods(post, res, {"GET"}, c.refusal));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  Response res;
  EXPECT_TRUE(allow_methods(post, res, {"GET", "POST"}, MethodRefusal::PlainCapital));
  EXPECT_TRUE(res.body.empty());
}

}  // namespace
}  // namespace quorvane::portal

namespace quorvane::portal {
namespace {

// With every connection thread busy and no room to wait, a new connection is answered
// 503 at once (and closed) instead of queueing without bound; the busy one is then
// served normally.
TEST(PortalServer, FullQueueAnswers503AndTheBusyConnectionStillCompletes) {
  WebBrowser::Parts parts;
  parts.info = std::make_shared<testing::FakeNode>();
  WebBrowser browser(parts);
  auto server = PortalServer::Listen(browser, {.port = 0, .max_threads = 1, .max_queued = 0});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->Start();
  const int port = (*server)->port();

  // The one connection thread waits for the rest of this request.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string head = "GET /api/nodeinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  ASSERT_EQ(::send(busy, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  std::this_thread::sleep_for(200ms);

  ::testing::internal::CaptureStdout();
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5);
    auto res = cli.Get("/api/nodeinfo");
    statuses.push_back(res ? res->status : -1);
  }
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 503}));
  std::size_t lines = 0;
  for (auto pos = out.find("[WEB BROWSER] Request queue full"); pos != std::string::npos;
       pos = out.find("[WEB BROWSER] Request queue full", pos + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;

  const std::string tail = "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(busy, tail.data(), tail.size(), 0), static_cast<ssize_t>(tail.size()));
  std::string answer(4096, '\0');
  auto got = ::recv(busy, answer.data(), answer.size(), 0);
  ASSERT_GT(got, 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 64);
  ::close(busy);
}

}  // namespace
}  // namespace quorvane::portal
