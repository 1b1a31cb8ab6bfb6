#include "app/startup_checks.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "node/base/system_settings.h"
#include "util/file.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

TEST(SettingsChecks, OnlyAJsonBoolCounts) {
  struct Case {
    const char* content;  // nullptr: no file
    bool privatePeers, tun;
  };
  const Case cases[] = {
      {nullptr, false, false},
      {"{", false, false},
      {"[]", false, false},
      {R"({"privatePeersEnabled": true, "tunEnabled": "true"})", true, false},
      {R"({"privatePeersEnabled": 1, "tunEnabled": true, "other": 5})", false, true},
  };
  for (const auto& c : cases) {
    auto dir = fs::temp_directory_path() / fmt::format("quorvane-checks-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.content) {
      ASSERT_TRUE(file::write_file_atomic(dir / "settings.json", c.content));
    }
    EXPECT_EQ(checkPrivatePeersEnabled(dir.string()), c.privatePeers) << (c.content ? c.content : "(none)");
    EXPECT_EQ(checkTunEnabled(dir.string()), c.tun) << (c.content ? c.content : "(none)");
    fs::remove_all(dir);
  }
}

TEST(DiscoveryRecords, KeepsTrimmedDnsaddrRecordsWithoutCapabilities) {
  auto out = bootnodeAddressesFromTXT({
      "dnsaddr=/ip4/198.18.0.1/tcp/4001/p2p/12D3KooWA/d/m",
      " dnsaddr=/ip4/198.18.0.2/tcp/4001/p2p/12D3KooWB",
      "dnsaddr=   ",
      "dnsaddr=  /ip4/198.18.0.3/tcp/4001/p2p/12D3KooWC  ",
      "v=spf1 -all",
  });
  EXPECT_EQ(out, (std::vector<std::string>{"/ip4/198.18.0.1/tcp/4001/p2p/12D3KooWA",
                                           "/ip4/198.18.0.3/tcp/4001/p2p/12D3KooWC"}));
}

TEST(DiscoveryRecords, NoDiscoveryDomainMeansNoLookup) {
  node::SystemSettings s;
  auto r = discoverBootnodesFromDNS("_dnsaddr.", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DNS lookup failed: bootnode discovery domain is not set");
}

}  // namespace
}  // namespace quorvane::app
