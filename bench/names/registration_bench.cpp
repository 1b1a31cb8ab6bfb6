// Registrations per minute through one domain-capable bootnode, from 20 raw peers at
// once (3 names each), against the same registerDomain transactions sent straight from
// here with the bootnode's key, the same sender and the same receipt wait. The chain is
// the dev chain with instant mining. Needs root: it runs in network namespaces through
// the end-to-end harness. Not registered with CTest.
//
//   QUORVANE_BIN=... QV_TESTPEER=... names_registration_bench
#include <gtest/gtest.h>

#include <future>

#include "bootnet_support.h"
#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/secp256k1.h"
#include "chain/sender.h"
#include "chain/wallet.h"

using namespace bootnet_e2e;
using quorvane::json::Json;
namespace chain = quorvane::chain;

namespace {

constexpr int kPeers = 20;
constexpr int kNamesEach = 3;

std::string request(const std::string& label) {
  return quorvane::json::compact(Json{{"Op", "register"}, {"Domain", label}, {"PeerID", "x"}, {"EthAddress", ""}}) +
         "\n";
}

}  // namespace

TEST(NamesBench, RegistrationsPerMinute) {
  Net net;
  auto scratch = scratch_dir("names_bench");
  QNode d1 = makeQNode(net, scratch, "d1", 0x31, 1, 2, true);
  // One host per peer: the bootnode's host takes at most 8 connections from one address.
  for (int p = 0; p < kPeers; ++p) {
    net.add_host("tp" + std::to_string(p));
    (void)net.attach("tp" + std::to_string(p), 1, 20 + p);
  }
  std::vector<std::uint8_t> seed(32, 0x31);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  const auto wallet = chain::deriveEVMWallet(key.raw()).value();

  const fs::path info = scratch / "chain.json";
  Proc chainProc("chain", "",
                 {"node", std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain.mjs", "--host", "198.18.1.1",
                  "--port", "8545", "--registrar", wallet.address, "--account",
                  "0x" + wallet.private_key + ",1000000000000000000000", "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s));
  const Json doc = readJson(info);
  setenv("QUORVANE_CHAIN_RPC", doc["rpc_url"].get<std::string>().c_str(), 1);
  setenv("QUORVANE_REGISTRY_CONTRACT", doc["contracts"]["registry"].get<std::string>().c_str(), 1);
  setenv("QUORVANE_DISCOVERY_DOMAIN", "", 1);
  d1.start();
  ASSERT_TRUE(d1.waitLine("[ADMIN] Bootnode started successfully", 60s)) << d1.dump();

  // Through the bootnode: each raw peer registers its names one after the other.
  auto t0 = Clock::now();
  std::vector<std::future<int>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::async(std::launch::async, [&, p] {
      std::string text = quorvane::json::compact(Json{{"op", "connect"}, {"addr", d1.addr()}}) + "\n";
      for (int i = 0; i < kNamesEach; ++i) {
        text += quorvane::json::compact(Json{{"op", "request"},
                                             {"peer", d1.peerId},
                                             {"protocol", "/quorvane/domain/1.0.0"},
                                             {"payload", request("svc" + std::to_string(p) + "n" + std::to_string(i))}}) +
                "\n";
      }
      auto file = scratch / ("script-" + std::to_string(p) + ".jsonl");
      writeFile(file, text);
      Proc tp("testpeer", "tp" + std::to_string(p),
              {testpeerBin().string(), "--seed", seedHex(static_cast<unsigned char>(0x60 + p)), "--script", file.string()});
      EXPECT_TRUE(tp.wait_line("done", 300s));
      int ok = 0;
      for (const auto& l : tp.lines()) {
        if (l.find("\"op\":\"request\"") == std::string::npos) continue;
        if (l.find("\\\"Success\\\":true") != std::string::npos) {
          ++ok;
        } else if (std::getenv("QV_BENCH_VERBOSE")) {
          std::printf("refused: %s\n", l.c_str());
        }
      }
      return ok;
    }));
  }
  int viaBootnode = 0;
  for (auto& f : peers) viaBootnode += f.get();
  const double serviceSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // Straight from here: the same transactions, sender and receipt wait.
  auto client = chain::RpcClient::dial(doc["rpc_url"].get<std::string>()).value();
  auto pkey = chain::PrivateKey::from_hex(wallet.private_key).value();
  const auto contract = chain::address_from_text_lenient(doc["contracts"]["registry"].get<std::string>());
  t0 = Clock::now();
  std::vector<std::future<int>> direct;
  for (int p = 0; p < kPeers; ++p) {
    direct.push_back(std::async(std::launch::async, [&, p] {
      int ok = 0;
      for (int i = 0; i < kNamesEach; ++i) {
        chain::TxPlan plan;
        plan.to = contract;
        plan.data = chain::registryContract()
                        .pack("registerDomain", {chain::abi::Value::string("dir" + std::to_string(p) + "n" +
                                                                           std::to_string(i) + ".tovr"),
                                                 chain::abi::Value::string("12D3KooWDIRECT")})
                        .value();
        plan.gas_limit = 200000;
        auto ctx = quorvane::Context::background().with_timeout(150s);
        auto hash = chain::send_transaction(ctx.with_timeout(30s), *client, pkey, plan);
        if (!hash) continue;
        auto receipt = chain::wait_for_receipt(ctx, *client, *hash);
        ok += receipt && receipt->status == 1;
      }
      return ok;
    }));
  }
  int straight = 0;
  for (auto& f : direct) straight += f.get();
  const double directSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const double servicePerMinute = viaBootnode * 60.0 / serviceSeconds;
  const double directPerMinute = straight * 60.0 / directSeconds;
  std::printf("through the bootnode: %d registrations in %.1f s = %.0f per minute\n", viaBootnode, serviceSeconds,
              servicePerMinute);
  std::printf("straight to the chain: %d registrations in %.1f s = %.0f per minute\n", straight, directSeconds,
              directPerMinute);
  std::printf("ratio: %.2f\n", servicePerMinute / directPerMinute);
}
