// The window's wait for the portal: which answers count as ready, the progress lines and
// the pauses, with a scripted probe; and the real probe against a loopback server.

#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/webview.h"

namespace quorvane::app {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct Script {
  // Statuses answered in turn for the API and for the page; the last one repeats.
  std::vector<int> api, page;
  std::size_t apiAt = 0, pageAt = 0;
  std::vector<milliseconds> sleeps{};

  PortalProbe probe() {
    PortalProbe p;
    p.get = [this](const std::string& url) {
      bool isApi = url.ends_with("/api/nodeinfo");
      EXPECT_TRUE(isApi || url == "http://127.0.0.1:8080") << url;
      auto& list = isApi ? api : page;
      auto& at = isApi ? apiAt : pageAt;
      int s = list[std::min(at, list.size() - 1)];
      ++at;
      return s;
    };
    p.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    return p;
  }
};

TEST(WaitForPortal, OnlyA200IsReadyAndProgressLinesComeEveryFifthTry) {
  Script s{.api = {0, 500, 404, 500, 500, 503, 500, 200}, .page = {200}};
  ::testing::internal::CaptureStdout();
  waitForPortal("http://127.0.0.1:8080", s.probe());
  EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"[WEBVIEW] Waiting for HTTP server... (attempt 1/60)",
                                      "[WEBVIEW] Waiting for HTTP server... (attempt 6/60)",
                                      "[WEBVIEW] HTTP server is ready", "[WEBVIEW] HTML page is ready"}));
  EXPECT_EQ(s.apiAt, 8u);
  EXPECT_EQ(s.sleeps, std::vector<milliseconds>(7, milliseconds(500)));
}

TEST(WaitForPortal, GivesUpAfterSixtyAndTenTriesAndOpensAnyway) {
  Script s{.api = {500}, .page = {500}};
  ::testing::internal::CaptureStdout();
  waitForPortal("http://127.0.0.1:8080", s.probe());
  std::vector<std::string> want;
  for (int n = 1; n <= 56; n += 5) want.push_back(fmt::format("[WEBVIEW] Waiting for HTTP server... (attempt {}/60)", n));
  want.push_back("[WEBVIEW] Warning: HTTP server may not be fully ready, opening anyway");
  EXPECT_EQ(linesOf(::testing::internal::GetCapturedStdout()), want);
  EXPECT_EQ(s.apiAt, 60u);
  EXPECT_EQ(s.pageAt, 10u);
  std::vector<milliseconds> pauses(60, milliseconds(500));
  pauses.insert(pauses.end(), 10, milliseconds(300));
  EXPECT_EQ(s.sleeps, pauses);
}

TEST(WaitForPortal, RealProbeReportsTheStatusOrNoAnswer) {
  httplib::Server server;
  std::atomic<int> calls{0};
  server.Get("/api/nodeinfo", [&](const httplib::Request&, httplib::Response& res) {
    res.status = calls++ == 0 ? 500 : 200;
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(milliseconds(10));
  auto probe = realPortalProbe();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(probe.get(base + "/api/nodeinfo"), 500);
  EXPECT_EQ(probe.get(base + "/api/nodeinfo"), 200);
  EXPECT_EQ(probe.get(base), 404);
  server.stop();
  t.join();
  EXPECT_EQ(probe.get(base + "/api/nodeinfo"), 0);
}

TEST(OpenWebviewWindow, WithoutAnAddressOpensNothing) {
  ::testing::internal::CaptureStdout();
  OpenWebviewWindow();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WEBVIEW] URL not set yet\n");
}

}  // namespace
}  // namespace quorvane::app
