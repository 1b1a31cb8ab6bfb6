// Figures for the name lookup: `ResolveDomain` on a 10,000-name mirror (hit and miss)
// against one `lookupPeerId` read of the contract on a local dev chain (started here on
// 127.0.0.1 through tests/chain/devchain, stopped at the end). Prints p50 and p90 in
// microseconds. The node's log lines go to /dev/null while timing.
//
//   names_bench [source folder]     (default: the folder the bench was built from)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/secp256k1.h"
#include "chain/sender.h"
#include "chain/wallet.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "util/file.h"
#include "util/json.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Figures {
  double p50 = 0, p90 = 0;
};

template <typename F>
Figures measure(int rounds, F&& f) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

// Runs `fn` with standard output sent to /dev/null.
template <typename F>
auto quiet(F&& fn) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  auto r = fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? fs::path(argv[1]) : fs::path(QUORVANE_SOURCE_DIR);
  const fs::path work = fs::temp_directory_path() / ("qv-names-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);

  // The mirror: 10,000 names on a bare node record.
  node::Node n;
  n.dataDir = work.string();
  n.domainRegistry = std::make_shared<node::DomainRegistry>(work.string(), false, nullptr);
  quiet([&] {
    for (int i = 0; i < 10000; ++i) n.domainRegistry->AddLocalDomain("name" + std::to_string(i), "12D3KooWPEER" + std::to_string(i), "", 1);
    return 0;
  });
  auto hit = quiet([&] { return measure(5000, [&](int i) { (void)n.ResolveDomain("name" + std::to_string(i % 10000)); }); });
  auto miss = quiet([&] { return measure(20, [&](int i) { (void)n.ResolveDomain("absent" + std::to_string(i)); }); });

  // The chain read: one registered name on the dev chain.
  std::vector<std::uint8_t> seed(64, 0x21);
  auto wallet = chain::deriveEVMWallet(seed).value();
  const fs::path info = work / "chain.json";
  const fs::path pid = work / "chain.pid";
  const std::string start = (source / "tests/chain/devchain").string() + " start --out " + info.string() +
                            " --pid-file " + pid.string() + " --port 0 --registrar " + wallet.address +
                            " --account 0x" + wallet.private_key + ",100000000000000000000 >/dev/null";
  if (std::system(start.c_str()) != 0) {
    std::fprintf(stderr, "dev chain did not start\n");
    return 1;
  }
  auto doc = json::parse(file::read_file(info).value()).value();
  auto client = chain::RpcClient::dial(doc["rpc_url"].get<std::string>()).value();
  const auto contract = chain::address_from_text_lenient(doc["contracts"]["registry"].get<std::string>());
  chain::TxPlan plan;
  plan.to = contract;
  plan.data = chain::registryContract()
                  .pack("registerDomain", {chain::abi::Value::string("bench.tovr"), chain::abi::Value::string("12D3KooWBENCH")})
                  .value();
  plan.gas_limit = 200000;
  auto ctx = Context::background().with_timeout(std::chrono::seconds(60));
  auto key = chain::PrivateKey::from_hex(wallet.private_key).value();
  auto hash = chain::send_transaction(ctx, *client, key, plan);
  if (hash) (void)chain::wait_for_receipt(ctx, *client, *hash, {std::chrono::milliseconds(200), std::chrono::seconds(30)});
  chain::RegistryReader reader(client, contract, chain::EmptyPeerId::Value);
  auto read = measure(200, [&](int) { (void)reader.LookupDomainPeerId("bench.tovr"); });
  (void)std::system(((source / "tests/chain/devchain").string() + " stop --pid-file " + pid.string()).c_str());
  fs::remove_all(work);

  std::printf("ResolveDomain hit (10,000 names): p50 %.2f us, p90 %.2f us\n", hit.p50, hit.p90);
  std::printf("ResolveDomain miss (10,000 names, logs every name): p50 %.2f us, p90 %.2f us\n", miss.p50, miss.p90);
  std::printf("lookupPeerId chain read: p50 %.2f us, p90 %.2f us\n", read.p50, read.p90);
  std::printf("hit speed-up at p50: %.0fx\n", read.p50 / hit.p50);
  return 0;
}
