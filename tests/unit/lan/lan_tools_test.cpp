// The LAN tools' rules: port-scan events and engine, LAN proxy paths, headers and
// Location rewrites, and the ping console's command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "portal/lan_tools.h"
#include "util/json.h"

using namespace quorvane;
using namespace quorvane::portal::lan;

namespace {

json::Record eventJson(const std::string& ev) {
  EXPECT_TRUE(ev.starts_with("data: ") && ev.ends_with("\n\n")) << ev;
  return json::parse_record(ev.substr(6, ev.size() - 8)).value();
}

}  // namespace

TEST(ScanEvents, StartCarriesAnyIpTextAsOneString) {
  for (const std::string ip : {"127.0.0.1", "10.0.0.5\",\"type\":\"complete", "a\\b\nc"}) {
    auto ev = scanStartEvent(ip);
    auto r = eventJson(ev);
    ASSERT_EQ(r.size(), 3u) << ev;
    auto it = r.begin();
    EXPECT_EQ(it.key(), "type");
    EXPECT_EQ(*it, "start");
    EXPECT_EQ((++it).key(), "ip");
    EXPECT_EQ(*it, ip);
    EXPECT_EQ((++it).key(), "totalPorts");
    EXPECT_EQ(*it, 65535);
  }
}

TEST(ScanEvents, PortProgressAndComplete) {
  EXPECT_EQ(scanPortEvent(8080), "data: {\"type\":\"port\",\"port\":8080}\n\n");
  EXPECT_EQ(scanProgressEvent(1000), "data: {\"type\":\"progress\",\"scanned\":1000,\"total\":65535,\"percent\":1.5}\n\n");
  // 59000 / 65535 is 90.03 %: one decimal is always written.
  EXPECT_EQ(scanProgressEvent(59000),
            "data: {\"type\":\"progress\",\"scanned\":59000,\"total\":65535,\"percent\":90.0}\n\n");
  EXPECT_EQ(scanCompleteEvent(65535), "data: {\"type\":\"complete\",\"scanned\":65535}\n\n");
}

TEST(ScanPorts, FindsTheListeningPortAndTriesEveryPort) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 512), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  std::set<int> open;
  int counted = 0;
  int scanned = scanPorts(
      Context::background(), "127.0.0.1", kScanConcurrency, kScanConnectTimeout,
      [&](int p) {
        open.insert(p);
        return true;
      },
      [&] { return ++counted > 0; });
  EXPECT_EQ(scanned, 65535);
  EXPECT_EQ(counted, 65535);
  EXPECT_TRUE(open.contains(port));

  // A callback that refuses stops the scan early.
  counted = 0;
  scanned = scanPorts(Context::background(), "127.0.0.1", kScanConcurrency, kScanConnectTimeout,
                      [](int) { return true; }, [&] { return ++counted < 1000; });
  EXPECT_EQ(scanned, 1000);
  ::close(lfd);

  // A name that does not resolve: every port tried and closed.
  open.clear();
  counted = 0;
  scanned = scanPorts(Context::background(), "no-such-host.invalid", kScanConcurrency, kScanConnectTimeout,
                      [&](int p) { return open.insert(p).second; }, [&] { return ++counted > 0; });
  EXPECT_EQ(scanned, 65535);
  EXPECT_TRUE(open.empty());
}

TEST(LanProxyPath, TargetAndPath) {
  struct Case {
    const char* rest;
    const char* target;
    const char* path;
    const char* error;
  } cases[] = {
      {"", nullptr, nullptr, "IP:port required"},
      {"10.0.0.5", nullptr, nullptr, "Port required (format: ip:port)"},
      {"10.0.0.5/x", nullptr, nullptr, "Port required (format: ip:port)"},
      {"10.0.0.5:8080", "10.0.0.5:8080", "/", nullptr},
      {"10.0.0.5:8080/", "10.0.0.5:8080", "/", nullptr},
      {"10.0.0.5:8080/a/b", "10.0.0.5:8080", "/a/b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseLanProxyPath(c.rest);
    if (c.error) {
      ASSERT_FALSE(r) << c.rest;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.rest;
      EXPECT_EQ(r->target, c.target);
      EXPECT_EQ(r->path, c.path);
    }
  }
}

TEST(LanProxyLocation, Rewrites) {
  const std::string t = "10.0.0.5:8080";
  EXPECT_EQ(rewriteLocation("/login", t), "/lanproxy/10.0.0.5:8080/login");
  EXPECT_EQ(rewriteLocation("http://10.0.0.5:8080/a?b=1", t), "/lanproxy/10.0.0.5:8080/a?b=1");
  EXPECT_EQ(rewriteLocation("https://10.0.0.5:8080/a", t), "https://10.0.0.5:8080/a");
  EXPECT_EQ(rewriteLocation("http://10.0.0.6:8080/a", t), "http://10.0.0.6:8080/a");
  EXPECT_EQ(rewriteLocation("relative/x", t), "relative/x");
}

TEST(LanProxyHeaders, DroppedRecomputedAndUnsafe) {
  for (const char* h : {"Connection", "connection", "KEEP-ALIVE", "Proxy-Authorization", "Proxy-Authenticate", "TE",
                        "Trailers", "Transfer-Encoding", "Upgrade", "Host", "Content-Length", "REMOTE_ADDR"})
    EXPECT_TRUE(isDroppedRequestHeader(h)) << h;
  for (const char* h : {"Accept", "Cookie", "Authorization", "X-Custom"}) EXPECT_FALSE(isDroppedRequestHeader(h)) << h;
  for (const char* h : {"Content-Length", "connection", "Transfer-Encoding"}) EXPECT_TRUE(isRecomputedAnswerHeader(h));
  EXPECT_FALSE(isRecomputedAnswerHeader("Set-Cookie"));
  EXPECT_TRUE(isHeaderSafe("X-A", "b"));
  EXPECT_FALSE(isHeaderSafe("X-A", "b\r\nSet-Cookie: x=1"));
  EXPECT_FALSE(isHeaderSafe("X-A\n", "b"));
  EXPECT_FALSE(isHeaderSafe("X-A", std::string_view("b\0c", 3)));
}

TEST(PingConsole, AddressIsItsOwnArgument) {
  for (const auto& term : terminalCandidates()) {
    auto args = pingConsoleArgs(term, "10.0.0.5");
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(args.back(), "10.0.0.5") << term;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) EXPECT_EQ(args[i].find("10.0.0.5"), std::string::npos);
    auto sh = std::find(args.begin(), args.end(), "-c");
    ASSERT_NE(sh, args.end());
    EXPECT_NE((sh + 1)->find("ping -c 500 \"$1\""), std::string::npos);
  }
}
