#include "node/base/system_settings.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "test_servers.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

fs::path writeFile(const TempDir& dir, const std::string& text) {
  fs::path p = dir.path() / "network.json";
  std::ofstream(p) << text;
  return p;
}

TEST(SystemSettings, WithoutFileNothingOutsideIsConfigured) {
  auto s = LoadSystemSettingsFrom(std::nullopt, false, envOf({}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->discoveryDomain, "");
  EXPECT_TRUE(s->dohResolvers.empty());
  EXPECT_TRUE(s->ipEchoServices.empty());
  EXPECT_EQ(s->updateServer, "");
  EXPECT_EQ(s->chainRPC, "http://127.0.0.1:8545");
  EXPECT_TRUE(s->natPortMapping);
  EXPECT_FALSE(s->turnAllowLoopback);

  // A network.json that is not there counts as none unless it was asked for by name.
  TempDir tmp;
  auto missing = tmp.path() / "network.json";
  auto optional = LoadSystemSettingsFrom(missing, false, envOf({}));
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->discoveryDomain, "");
  auto required = LoadSystemSettingsFrom(missing, true, envOf({}));
  ASSERT_FALSE(required);
  EXPECT_TRUE(required.error().message().starts_with("failed to read network settings ")) << required.error().message();
}

TEST(SystemSettings, FileThenEnvironmentOverrides) {
  TempDir tmp;
  auto path = writeFile(tmp, R"({
    "admin_peer_id": "12D3KooWAdmin",
    "turn_password": "from-file",
    "chain_rpc": "http://127.0.0.1:9545",
    "registry_contract": "0x00000000000000000000000000000000000000aa",
    "token_contract": "0x00000000000000000000000000000000000000bb",
    "faucet_contract": "0x00000000000000000000000000000000000000cc",
    "manage_peers_contract": "0x00000000000000000000000000000000000000dd",
    "update_server": "https://127.0.0.1:8443",
    "update_public_key": "key",
    "discovery_domain": "boot.test",
    "dns_resolver": "127.0.0.1:5353",
    "doh_resolvers": ["127.0.0.1:1", "127.0.0.1:2"],
    "ip_echo_services": ["127.0.0.1:3"],
    "ca_file": "/tmp/ca.pem",
    "nat_port_mapping": false,
    "turn_allow_loopback": true,
    "some_future_key": 1
  })");
  auto fromFile = LoadSystemSettingsFrom(path, true, envOf({}));
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  EXPECT_EQ(fromFile->adminPeerID, "12D3KooWAdmin");
  EXPECT_EQ(fromFile->turnPassword, "from-file");
  EXPECT_EQ(fromFile->chainRPC, "http://127.0.0.1:9545");
  EXPECT_EQ(fromFile->registryContract, "0x00000000000000000000000000000000000000aa");
  EXPECT_EQ(fromFile->tokenContract, "0x00000000000000000000000000000000000000bb");
  EXPECT_EQ(fromFile->faucetContract, "0x00000000000000000000000000000000000000cc");
  EXPECT_EQ(fromFile->managePeersContract, "0x00000000000000000000000000000000000000dd");
  EXPECT_EQ(fromFile->updateServer, "https://127.0.0.1:8443");
  EXPECT_EQ(fromFile->updatePublicKey, "key");
  EXPECT_EQ(fromFile->discoveryDomain, "boot.test");
  EXPECT_EQ(fromFile->dnsResolver, "127.0.0.1:5353");
  EXPECT_EQ(fromFile->dohResolvers, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
  EXPECT_EQ(fromFile->ipEchoServices, (std::vector<std::string>{"127.0.0.1:3"}));
  EXPECT_EQ(fromFile->caFile, "/tmp/ca.pem");
  EXPECT_FALSE(fromFile->natPortMapping);
  EXPECT_TRUE(fromFile->turnAllowLoopback);

  // A set variable wins, even when empty (that switches a service off).
  auto s = LoadSystemSettingsFrom(path, true,
                                  envOf({{"QUORVANE_CHAIN_RPC", "http://127.0.0.1:7545"},
                                         {"QUORVANE_DISCOVERY_DOMAIN", ""},
                                         {"QUORVANE_DOH_RESOLVERS", " 127.0.0.1:9 ,,127.0.0.1:10 "},
                                         {"QUORVANE_IP_ECHO_SERVICES", ""},
                                         {"QUORVANE_NAT_PORT_MAPPING", "ON"},
                                         {"QUORVANE_TURN_ALLOW_LOOPBACK", "0"},
                                         {"QUORVANE_TURN_PASSWORD", "from-env"}}));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->chainRPC, "http://127.0.0.1:7545");
  EXPECT_EQ(s->discoveryDomain, "");
  EXPECT_EQ(s->dohResolvers, (std::vector<std::string>{"127.0.0.1:9", "127.0.0.1:10"}));
  EXPECT_TRUE(s->ipEchoServices.empty());
  EXPECT_TRUE(s->natPortMapping);
  EXPECT_FALSE(s->turnAllowLoopback);
  EXPECT_EQ(s->turnPassword, "from-env");
  EXPECT_EQ(s->adminPeerID, "12D3KooWAdmin");  // not overridden
}

TEST(SystemSettings, BadFilesAndValuesAreClearErrors) {
  struct Case {
    const char* name;
    std::string file;
    std::map<std::string, std::string> env;
    const char* error;  // part of the error text
  };
  const Case cases[] = {
      {"bad JSON", "{\"discovery_domain\": ", {}, "invalid network settings "},
      {"not an object", "[1, 2]", {}, "the top level is not a JSON object"},
      {"text key with a number", "{\"chain_rpc\": 8545}", {}, "\"chain_rpc\" must be a string"},
      {"list key with a string", "{\"doh_resolvers\": \"a\"}", {}, "\"doh_resolvers\" must be an array of strings"},
      {"list with a number", "{\"ip_echo_services\": [\"a\", 1]}", {}, "must be an array of strings"},
      {"switch with a string", "{\"nat_port_mapping\": \"no\"}", {}, "\"nat_port_mapping\" must be true or false"},
      {"switch variable", "{}", {{"QUORVANE_NAT_PORT_MAPPING", "maybe"}}, "invalid value of QUORVANE_NAT_PORT_MAPPING: maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto s = LoadSystemSettingsFrom(writeFile(tmp, c.file), true, envOf(c.env));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
  }
}

TEST(SystemSettings, NetworkVariableNamesTheFile) {
  TempDir tmp;
  auto path = writeFile(tmp, R"({"discovery_domain": "named.test"})");
  ::setenv("QUORVANE_NETWORK", path.c_str(), 1);
  auto s = LoadSystemSettings();
  ::setenv("QUORVANE_NETWORK", (tmp.path() / "absent.json").c_str(), 1);
  auto absent = LoadSystemSettings();
  ::unsetenv("QUORVANE_NETWORK");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->discoveryDomain, "named.test");
  EXPECT_FALSE(absent);  // a file asked for by name must exist
}

}  // namespace
}  // namespace quorvane::node
