// Bans through the administrator's route: 20 bans and 20 unbans of one target from
// sub-administrator A through bootnode B, each timed from request to answer, with the
// target's own ban flag read right after each ban's answer; then the same blacklist writes
// sent from here with B's key, the same sender and receipt polling. One dev chain mining
// a block a second. Last, the status read a bootnode makes for each new connection:
// uncached (one contract call per identity) and cached.
//
//   QUORVANE_BIN=... moderation_bench        (as root; figures on standard output)
#include <gtest/gtest.h>

#include <algorithm>

#include "wallet_support.h"
#include "chain/peer_manager.h"

using namespace bootnet_e2e;
using wallet_e2e::walletOf;
using quorvane::json::Json;
namespace chain = quorvane::chain;

namespace {

constexpr int kRounds = 20;
constexpr int kIdentities = 200;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& v) {
  std::printf("%-34s median %8.1f ms  min %8.1f  max %8.1f  (n=%zu)\n", what, median(v),
              v.empty() ? 0 : *std::min_element(v.begin(), v.end()), v.empty() ? 0 : *std::max_element(v.begin(), v.end()),
              v.size());
}

}  // namespace

TEST(ModerationBench, RouteBansAgainstBareWrites) {
  Net net;
  auto scratch = scratch_dir("moderation_bench");
  QNode b = makeQNode(net, scratch, "mb", 0x71, 1, 2, true);
  QNode a = makeQNode(net, scratch, "ma", 0x72, 1, 11);
  QNode t = makeQNode(net, scratch, "mt", 0x73, 1, 12);
  const auto wb = walletOf(0x71);

  const fs::path info = scratch / "chain.json";
  Proc chainProc("chain", "",
                 {"node", std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain.mjs", "--host", "198.18.1.1",
                  "--port", "8545", "--block-time", "1", "--node-manager", wb.address, "--account",
                  "0x" + wb.private_key + ",1000000000000000000000", "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s));
  const Json doc = readJson(info);
  chain::ChainConfig config;
  config.rpc_url = doc["rpc_url"];
  config.manage_peers_address = doc["contracts"]["manage_peers"];
  Proc dns("dns", "", dnsRecordArgs("198.18.1.1", 5353, {b.addr() + "/m"}));
  setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  setenv("QUORVANE_DOH_RESOLVERS", "", 1);
  setenv("QUORVANE_CHAIN_RPC", config.rpc_url.c_str(), 1);
  setenv("QUORVANE_MANAGE_PEERS_CONTRACT", config.manage_peers_address.c_str(), 1);
  writeFile(b.data() / "sub_admins.json", "[\"" + a.peerId + "\"]");
  b.start();
  ASSERT_TRUE(b.waitLine("[ADMIN] Bootnode started successfully", 60s)) << b.dump();
  a.start();
  t.start();
  for (QNode* n : {&a, &t}) {
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->dump();
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", "http://127.0.0.1:8080/api/node").status == 200; }, 30s));
  }

  auto route = [&](const char* path) {
    auto start = Clock::now();
    auto answer = http(a.name, "POST", std::string("http://127.0.0.1:8080/api/admin/") + path,
                       Json{{"peer_id", t.peerId}}.dump(), "application/json", 120s);
    EXPECT_NE(answer.body.find("\"success\":true"), std::string::npos) << answer.body;
    return ms(Clock::now() - start);
  };
  std::vector<double> bans, unbans;
  int flagSetByAnswer = 0;
  for (int i = 0; i < kRounds; ++i) {
    bans.push_back(route("ban-peer"));
    auto status = http(t.name, "GET", "http://127.0.0.1:8080/api/ban/status");
    flagSetByAnswer += status.body.find("\"isBanned\":true") != std::string::npos;
    unbans.push_back(route("unban-peer"));
  }

  // The same writes straight from here, with B's key (B is idle now).
  auto bench = chain::PeerManager::NewPeerManager(quorvane::Context::background(), config, wb.private_key).value();
  std::vector<double> adds, removes;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    EXPECT_TRUE(bench->AddToBlacklist(quorvane::Context::background().with_timeout(60s), t.peerId));
    adds.push_back(ms(Clock::now() - start));
    start = Clock::now();
    EXPECT_TRUE(bench->RemoveFromBlacklist(quorvane::Context::background().with_timeout(60s), t.peerId));
    removes.push_back(ms(Clock::now() - start));
  }

  // A bootnode's ban check per new identity: the first read of each asks the contract.
  auto reader = chain::PeerManager::NewPeerManager(quorvane::Context::background(), config, "").value();
  std::vector<std::string> ids;
  for (int i = 0; i < kIdentities; ++i) ids.push_back("12D3KooWBenchIdentity" + std::to_string(i));
  auto start = Clock::now();
  for (const auto& id : ids) EXPECT_TRUE(reader->CheckPeerStatus(quorvane::Context::background().with_timeout(5s), id));
  const double uncached = ms(Clock::now() - start) / kIdentities;
  start = Clock::now();
  constexpr int kCachedRepeats = 100;
  for (int r = 0; r < kCachedRepeats; ++r)
    for (const auto& id : ids) EXPECT_TRUE(reader->CheckPeerStatus(quorvane::Context::background(), id));
  const double cached = ms(Clock::now() - start) / (kIdentities * kCachedRepeats);

  report("ban through A's route", bans);
  report("unban through A's route", unbans);
  report("bare AddToBlacklist", adds);
  report("bare RemoveFromBlacklist", removes);
  std::printf("ban answer minus bare write (medians): %.1f ms; T's flag set at the answer: %d of %d\n",
              median(bans) - median(adds), flagSetByAnswer, kRounds);
  std::printf("admission ban check per new identity: uncached %.3f ms, cached %.5f ms\n", uncached, cached);
}
