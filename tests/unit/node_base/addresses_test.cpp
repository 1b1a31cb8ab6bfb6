#include "node/base/addresses.h"

#include <httplib.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/base/https_get.h"
#include "test_servers.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;
using testing::HttpsFake;
using testing::StalledServer;
using testing::TempDir;

const std::string kID = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

std::vector<p2p::Multiaddr> addrs(std::initializer_list<const char*> texts) {
  std::vector<p2p::Multiaddr> out;
  for (const char* t : texts) out.push_back(p2p::Multiaddr::parse(t).value());
  return out;
}

TEST(Addresses, PrivateLoopbackAndPublicIPs) {
  const struct {
    const char* ip;
    bool isIP, isPrivate, isLoopback;
  } cases[] = {
      {"10.0.0.1", true, true, false},        {"10.255.255.255", true, true, false},
      {"11.0.0.1", true, false, false},       {"172.16.0.1", true, true, false},
      {"172.31.255.255", true, true, false},  {"172.32.0.1", true, false, false},
      {"172.15.255.255", true, false, false}, {"192.168.1.5", true, true, false},
      {"192.169.0.1", true, false, false},    {"169.254.10.10", true, true, false},
      {"127.0.0.1", true, false, true},       {"127.5.6.7", true, false, true},
      {"8.8.8.8", true, false, false},        {"fc00::1", true, true, false},
      {"fdff::1", true, true, false},         {"fe80::1", true, true, false},
      {"febf::1", true, true, false},         {"fec0::1", true, false, false},
      {"::1", true, false, true},             {"2001:db8::1", true, false, false},
      {"::ffff:10.1.2.3", true, true, false}, {"::ffff:127.0.0.1", true, false, true},
      {"", false, false, false},              {"1.2.3", false, false, false},
      {"01.2.3.4", false, false, false},      {"<html>", false, false, false},
      {" 1.2.3.4", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(isIPAddress(c.ip), c.isIP);
    EXPECT_EQ(isPrivateIP(c.ip), c.isPrivate);
    EXPECT_EQ(isLoopbackIP(c.ip), c.isLoopback);
  }

  const std::pair<const char*, bool> multiaddrs[] = {
      {"/ip4/8.8.8.8/tcp/1", true},          {"/ip4/192.168.1.5/tcp/1", false},
      {"/ip4/127.0.0.1/tcp/1", false},       {"/ip6/2001:db8::1/tcp/1", true},
      {"/ip6/::1/tcp/1", false},             {"/ip6/fe80::1/tcp/1", false},
      {"/dns4/example.test/tcp/1", false},   {"/p2p/" "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", false},
  };
  for (const auto& [text, expected] : multiaddrs) {
    EXPECT_EQ(isPublicAddr(p2p::Multiaddr::parse(text).value()), expected) << text;
  }
}

TEST(Addresses, ReachableAddrs) {
  // Loopback is left out, the private address kept, the public one added with the port
  // of the first TCP address.
  auto host = addrs({"/ip4/127.0.0.1/tcp/54545", "/ip4/192.168.1.5/tcp/54545"});
  EXPECT_THAT(buildReachableAddrs(host, kID, "203.0.113.7"),
              UnorderedElementsAre("/ip4/192.168.1.5/tcp/54545/p2p/" + kID, "/ip4/203.0.113.7/tcp/54545/p2p/" + kID));
  // A host that already reports the public address lists it once.
  auto withPublic = addrs({"/ip4/203.0.113.7/tcp/54545", "/ip4/127.0.0.1/tcp/54545"});
  EXPECT_EQ(buildReachableAddrs(withPublic, kID, "203.0.113.7"),
            std::vector<std::string>{"/ip4/203.0.113.7/tcp/54545/p2p/" + kID});
  // No public IP: the host's own addresses alone; IPv6 loopback is kept.
  auto v6 = addrs({"/ip6/::1/tcp/4001", "/ip4/127.0.0.1/tcp/4001"});
  EXPECT_EQ(buildReachableAddrs(v6, kID, ""), std::vector<std::string>{"/ip6/::1/tcp/4001/p2p/" + kID});
  // No TCP address, so no port: the public IP adds nothing.
  auto udpOnly = addrs({"/ip4/192.168.1.5/udp/4001/quic-v1"});
  EXPECT_EQ(buildReachableAddrs(udpOnly, kID, "203.0.113.7"),
            std::vector<std::string>{"/ip4/192.168.1.5/udp/4001/quic-v1/p2p/" + kID});
  // An IPv6 answer of the echo services is advertised under /ip6/.
  EXPECT_THAT(buildReachableAddrs(addrs({"/ip4/10.0.0.2/tcp/7"}), kID, "2001:db8::5"),
              UnorderedElementsAre("/ip4/10.0.0.2/tcp/7/p2p/" + kID, "/ip6/2001:db8::5/tcp/7/p2p/" + kID));
}

TEST(Addresses, AddrsAndPublicAddrs) {
  auto host = addrs({"/ip4/127.0.0.1/tcp/54545", "/ip4/192.168.1.5/tcp/54545"});
  EXPECT_EQ(buildAddrs(host, kID), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/54545/p2p/" + kID,
                                                             "/ip4/192.168.1.5/tcp/54545/p2p/" + kID}));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(buildPublicAddrs(host, kID, "203.0.113.7"),
            std::vector<std::string>{"/ip4/203.0.113.7/tcp/54545/p2p/" + kID});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[PUBLIC IP] Advertising public address: /ip4/203.0.113.7/tcp/54545/p2p/" + kID + "\n");
  EXPECT_TRUE(buildPublicAddrs(host, kID, "").empty());
  auto pub = addrs({"/ip4/198.51.100.1/tcp/1", "/ip4/10.0.0.1/tcp/1"});
  EXPECT_EQ(buildPublicAddrs(pub, kID, "203.0.113.7"), std::vector<std::string>{"/ip4/198.51.100.1/tcp/1/p2p/" + kID});
  EXPECT_EQ(firstTCPPort(addrs({"/ip4/1.2.3.4/udp/9", "/ip4/1.2.3.4/tcp/8", "/ip4/1.2.3.4/tcp/7"})), 8);
  EXPECT_EQ(firstTCPPort({}), 0);
}

TEST(Addresses, ServiceEndpoints) {
  const struct {
    const char* entry;
    const char* url;
  } cases[] = {
      {"127.0.0.1:8443", "https://127.0.0.1:8443/dflt"},
      {"echo.test", "https://echo.test/dflt"},
      {"https://echo.test:443/ip", "https://echo.test/ip"},
      {"http://127.0.0.1:80", "http://127.0.0.1/dflt"},
      {"[::1]:9000/x", "https://[::1]:9000/x"},
  };
  for (const auto& c : cases) {
    auto ep = parseServiceEndpoint(c.entry, "/dflt");
    ASSERT_TRUE(ep) << c.entry << ": " << ep.error().message();
    EXPECT_EQ(ep->url(), c.url);
  }
  for (const char* bad : {"", "ftp://x", "host:", "host:99999", "[::1", ":80"}) {
    EXPECT_FALSE(parseServiceEndpoint(bad, "/")) << bad;
  }
}

// Fake echo services: each answers as its handler says and records the paths it saw.
class EchoServices : public ::testing::Test {
 protected:
  TempDir tmp;
  testing::SelfSignedCert cert = testing::makeSelfSignedCert(tmp.path());
  SystemSettings settings() const {
    SystemSettings s;
    s.caFile = cert.certFile.string();
    return s;
  }
  static HttpsFake::Handler answer(int status, std::string body, std::vector<std::string>* paths = nullptr) {
    return [=](const httplib::Request& req, httplib::Response& res) {
      if (paths) paths->push_back(req.path);
      res.status = status;
      res.set_content(body, "text/plain");
    };
  }
};

TEST_F(EchoServices, FirstGoodAnswerWinsAfterBadOnes) {
  std::vector<std::string> paths;
  HttpsFake html(cert, answer(200, "<html><body>203.0.113.9</body></html>", &paths));
  HttpsFake error(cert, answer(500, "198.51.100.1", &paths));
  HttpsFake good(cert, answer(200, "203.0.113.7\n", &paths));
  auto s = settings();
  s.ipEchoServices = {html.hostPort(), error.hostPort(), good.hostPort()};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPublicIP(s), "203.0.113.7");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[PUBLIC IP] Detected public IP: 203.0.113.7\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/", "/ip"}));  // the third at /ip

  // Nothing is cached: every call asks again.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPublicIP(s), "203.0.113.7");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(paths.size(), 6u);
}

TEST_F(EchoServices, AllFailingGivesEmptyWithWarning) {
  HttpsFake garbage(cert, answer(200, "not an address"));
  auto s = settings();
  // A closed port, garbage, and a service whose certificate is not trusted.
  s.ipEchoServices = {"127.0.0.1:" + std::to_string(testing::freeLoopbackPort()), garbage.hostPort(),
                      garbage.hostPort()};
  s.caFile = "";  // the self-signed certificate is not in the system's store
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPublicIP(s), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[PUBLIC IP] Warning: Could not detect public IP\n");

  // No services configured: nothing is asked.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPublicIP(SystemSettings{}), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[PUBLIC IP] Warning: Could not detect public IP\n");
}

TEST_F(EchoServices, StalledServiceCostsOnlyItsTimeout) {
  StalledServer stalled;
  HttpsFake good(cert, answer(200, "  2001:db8::7 \r\n"));
  auto s = settings();
  s.ipEchoServices = {stalled.hostPort(), good.hostPort()};
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(getPublicIP(s), "2001:db8::7");
  ::testing::internal::GetCapturedStdout();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8s);
}

TEST_F(EchoServices, DeadlineCoversSlowBodies) {
  // A server that sends its headers and then trickles the body past the deadline.
  TempDir d;
  httplib::SSLServer server(cert.certFile.c_str(), cert.keyFile.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(100ms);
      return sink.write("1", 1);
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  auto ep = parseServiceEndpoint("127.0.0.1:" + std::to_string(port), "/").value();
  const auto start = std::chrono::steady_clock::now();
  auto r = httpGet(ep, {}, {.timeout = 700ms, .caFile = cert.certFile.string(), .headers = {}, .maxBody = 1 << 20});
  const auto took = std::chrono::steady_clock::now() - start;
  server.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("context deadline exceeded"));
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace quorvane::node
