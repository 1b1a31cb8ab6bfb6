// Bootnode discovery against a real DNS server (dnsmasq on loopback) and a local
// DNS-over-HTTPS fake with a certificate made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node/base/bootnode_pool.h"
#include "node/base/dns_txt.h"
#include "test_servers.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using testing::Dnsmasq;
using testing::HttpsFake;
using testing::TempDir;

const std::vector<p2p::PeerId> kIDs = testing::sortedPeerIds(4, 0x41);

std::string addr(const p2p::PeerId& id, const char* caps) {
  return "dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + id.str() + caps;
}

class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new Dnsmasq("test",
                       {"_dnsaddr.boot.test," + addr(kIDs[3], "/d"), "_dnsaddr.boot.test," + addr(kIDs[0], "/m/d"),
                        "_dnsaddr.boot.test," + addr(kIDs[2], ""), "_dnsaddr.boot.test," + addr(kIDs[1], "/m"),
                        "_dnsaddr.boot.test,not a bootnode record", "_dnsaddr.chunk.test,first-half,second-half"},
                       {"_dnsaddr.empty.test,127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  static Dnsmasq* dns_;

  TempDir tmp;
  testing::SelfSignedCert cert = testing::makeSelfSignedCert(tmp.path());

  // Settings pointing at the local servers only.
  SystemSettings settings(const std::string& domain, std::vector<std::string> doh = {}) const {
    SystemSettings s;
    s.discoveryDomain = domain;
    s.dnsResolver = dns_->server();
    s.dohResolvers = std::move(doh);
    s.caFile = cert.certFile.string();
    return s;
  }
};
Dnsmasq* Discovery::dns_ = nullptr;

Context deadline(std::chrono::milliseconds d = 5000ms) { return Context::background().with_timeout(d); }

TEST_F(Discovery, TXTLookupThroughCares) {
  auto boot = LookupTXT("_dnsaddr.boot.test", dns_->server(), deadline());
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_THAT(*boot, UnorderedElementsAre(addr(kIDs[3], "/d"), addr(kIDs[0], "/m/d"), addr(kIDs[2], ""),
                                          addr(kIDs[1], "/m"), "not a bootnode record"));
  // The character-strings of one record form one text.
  auto chunk = LookupTXT("_dnsaddr.chunk.test", dns_->server(), deadline());
  ASSERT_TRUE(chunk) << chunk.error().message();
  EXPECT_EQ(*chunk, std::vector<std::string>{"first-halfsecond-half"});
  // A name without TXT records is an empty answer, not an error.
  auto empty = LookupTXT("_dnsaddr.empty.test", dns_->server(), deadline());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // NXDOMAIN.
  auto missing = LookupTXT("_dnsaddr.missing.test", dns_->server(), deadline());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lookup _dnsaddr.missing.test: Domain name not found");
}

TEST_F(Discovery, TXTLookupEndsAtItsDeadline) {
  // A UDP socket that takes queries and never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const auto start = std::chrono::steady_clock::now();
  auto r = LookupTXT("_dnsaddr.boot.test", server, deadline(400ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "lookup _dnsaddr.boot.test: context deadline exceeded");
  EXPECT_LT(took, 2s);

  auto bad = LookupTXT("x.test", "not a server list", deadline());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid DNS resolver setting \"not a server list\""));
}

TEST_F(Discovery, PoolFromDNS) {
  int dohHits = 0;
  HttpsFake doh(cert, [&](const httplib::Request&, httplib::Response& res) {
    ++dohHits;
    res.status = 500;
  });
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(settings("boot.test", {doh.hostPort()}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dohHits, 0);
  EXPECT_EQ(pool->GetAllBootnodes(), kIDs);
  EXPECT_EQ(pool->DomainCapableSize(), 2);        // kIDs[0], kIDs[3]
  EXPECT_EQ(pool->ManagePeersCapableSize(), 2);   // kIDs[0], kIDs[1]
  EXPECT_EQ(pool->GetNextDomainCapableBootnode(kIDs[0]), kIDs[3]);
  EXPECT_EQ(pool->GetAvailableBootnodeForAdmin(), kIDs[0]);
  EXPECT_EQ(pool->GetAvailableBootnodeForAdmin(), kIDs[1]);
  // "" hashes to 0x811c9dc5, odd: slot 1 of two.
  EXPECT_EQ(pool->GetAssignedBootnode(""), kIDs[3]);
  EXPECT_THAT(out, HasSubstr("[BOOTNODE POOL] Total: 4, Domain-capable: 2, ManagePeers-capable: 2\n"));
  EXPECT_THAT(out, HasSubstr("[BOOTNODE POOL] Discovered bootnode " + kIDs[0].short_id() +
                             " (domain=true, manage=true)\n"));
}

// A DoH fake that records what it is asked and answers with the given JSON.
struct DoHFake {
  std::mutex mu;
  std::vector<std::string> requests;  // "path?name=..&type=..|accept"
  HttpsFake server;
  DoHFake(const testing::SelfSignedCert& cert, int status, std::string body)
      : server(cert, [this, status, body](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu);
          requests.push_back(req.path + "?name=" + req.get_param_value("name") +
                             "&type=" + req.get_param_value("type") + "|" + req.get_header_value("Accept"));
          res.status = status;
          res.set_content(body, "application/dns-json");
        }) {}
};

std::string dohAnswer(const std::vector<std::string>& texts, int status = 0) {
  std::string answers;
  for (const auto& t : texts) {
    if (!answers.empty()) answers += ",";
    answers += "{\"name\":\"_dnsaddr.doh.test.\",\"type\":16,\"TTL\":60,\"data\":\"\\\"" + t + "\\\"\"}";
  }
  return "{\"Status\":" + std::to_string(status) + ",\"TC\":false,\"Answer\":[" + answers + "]}";
}

TEST_F(Discovery, DoHFallbackWhenNameIsMissing) {
  DoHFake broken(cert, 200, "{\"Status\":2}");
  DoHFake good(cert, 200, dohAnswer({addr(kIDs[2], "/d/m"), addr(kIDs[1], "/d"), "\\\"\\\""}));
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(settings("doh.test", {broken.server.hostPort(), good.server.hostPort()}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool->GetAllBootnodes(), (std::vector<p2p::PeerId>{kIDs[1], kIDs[2]}));
  EXPECT_EQ(pool->DomainCapableSize(), 2);
  EXPECT_EQ(pool->ManagePeersCapableSize(), 1);
  EXPECT_EQ(broken.requests,
            std::vector<std::string>{"/dns-query?name=_dnsaddr.doh.test&type=TXT|application/dns-json"});
  EXPECT_EQ(good.requests, std::vector<std::string>{"/resolve?name=_dnsaddr.doh.test&type=TXT|application/dns-json"});
  EXPECT_THAT(out, HasSubstr("[BOOTNODE POOL] Standard DNS failed (lookup _dnsaddr.doh.test: Domain name not found), "
                             "trying DNS-over-HTTPS fallback...\n"));
  EXPECT_THAT(out, HasSubstr("[DOH] Resolved 2 TXT records for _dnsaddr.doh.test\n"));
}

TEST_F(Discovery, DoHFallbackWhenNoDNSServerAnswersOrAnswerIsEmpty) {
  DoHFake good(cert, 200, dohAnswer({addr(kIDs[0], "/m")}));
  for (const char* domain : {"boot.test", "empty.test"}) {
    SCOPED_TRACE(domain);
    auto s = settings(domain, {good.server.hostPort()});
    if (std::string(domain) == "boot.test") s.dnsResolver = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    ::testing::internal::CaptureStdout();
    auto pool = NewBootnodePool(s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(pool->GetAllBootnodes(), std::vector<p2p::PeerId>{kIDs[0]});
    EXPECT_EQ(pool->ManagePeersCapableSize(), 1);
    if (std::string(domain) == "empty.test") {
      EXPECT_THAT(out, HasSubstr("Standard DNS failed (<nil>), trying DNS-over-HTTPS fallback..."));
    }
  }
}

TEST_F(Discovery, DoHAnswersThatDoNotCount) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP error", 503, dohAnswer({"dnsaddr=/p2p/x"})},
      {"not JSON", 200, "<html></html>"},
      {"DNS error status", 200, dohAnswer({"dnsaddr=/p2p/x"}, 3)},
      {"no answers", 200, "{\"Status\":0}"},
      {"only quotes", 200, dohAnswer({"\\\"", ""})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoHFake fake(cert, c.status, c.body);
    ::testing::internal::CaptureStdout();
    auto r = LookupTXTviaDOH("_dnsaddr.doh.test", settings("doh.test", {fake.server.hostPort()}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // moved on silently
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "all DOH providers failed for _dnsaddr.doh.test");
    EXPECT_EQ(fake.requests.size(), 1u);
  }
}

TEST_F(Discovery, DoHTransportErrorsAreLoggedAndBothFailing) {
  DoHFake untrusted(cert, 200, dohAnswer({addr(kIDs[0], "")}));
  const int closed = testing::freeLoopbackPort();
  auto s = settings("missing.test", {"127.0.0.1:" + std::to_string(closed), untrusted.server.hostPort()});
  s.caFile = (tmp.path() / "absent-ca.pem").string();  // trusts nothing: the certificate check fails
  ::testing::internal::CaptureStdout();
  auto pool = NewBootnodePool(s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(pool->Size(), 0);
  EXPECT_THAT(out, HasSubstr("[DOH] https://127.0.0.1:" + std::to_string(closed) +
                             "/dns-query?name=_dnsaddr.missing.test&type=TXT failed: "));
  EXPECT_THAT(out, HasSubstr("[DOH] https://" + untrusted.server.hostPort() +
                             "/resolve?name=_dnsaddr.missing.test&type=TXT failed: "));
  EXPECT_THAT(out, HasSubstr("[BOOTNODE POOL] Initial refresh failed: DNS lookup failed for _dnsaddr.missing.test "
                             "(both standard and DOH): all DOH providers failed for _dnsaddr.missing.test\n"));
  EXPECT_TRUE(untrusted.requests.empty());
}

}  // namespace
}  // namespace quorvane::node
