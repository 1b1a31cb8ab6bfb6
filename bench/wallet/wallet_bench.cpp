// The token send route ("/api/wallet/send-tokens") against a bare `SendERC20Tokens` call
// on the same local dev chain, alternating, 200 of each. The route's own work on top of
// the transfer is decoding the request, one store write and starting the notice task.
//
// Everything runs on 127.0.0.1: the dev chain (started and stopped here) and the portal
// of a bare node in this process.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <httplib.h>

#include "chain/wallet.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "node/wallet/stores.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/json.h"
#include "util/task_group.h"

using namespace quorvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 200;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  std::printf("%-22s n=%zu  median %8.0f us  mean %8.0f us  p90 %8.0f us\n", name, v.size(), v[v.size() / 2], mean,
              v[v.size() * 9 / 10]);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("qv-wallet-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::uint8_t> raw(64, 0x42);
  const auto wallet = chain::deriveEVMWallet(raw).value();
  const std::string devchain = std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain";
  const fs::path info = dir / "devchain.json", pid = dir / "devchain.pid";
  if (sh(devchain + " start --out " + info.string() + " --pid-file " + pid.string() + " --port 0 --token-fund " +
         wallet.address + ",1000000000000000000000 --eth-fund " + wallet.address + ",100000000000000000000 >/dev/null") != 0) {
    std::fprintf(stderr, "dev chain did not start\n");
    return 1;
  }
  std::ifstream in(info);
  auto doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {})).value();
  const std::string url = doc["rpc_url"], token = doc["contracts"]["token"];
  const std::string to = "0x00000000000000000000000000000000000000bb";

  {
    node::Node n;
    n.dataDir = dir.string();
    auto settings = std::make_shared<node::SystemSettings>();
    settings->chainRPC = url;
    settings->tokenContract = token;
    n.settings = settings;
    n.wallet = std::make_shared<chain::WalletInfo>(wallet);
    n.transactions = std::make_shared<node::TransactionsManager>(dir.string());
    n.notifications = std::make_shared<node::NotificationsManager>(dir.string());
    n.tasks = std::make_shared<TaskGroup>(n.ctx, TaskGroup::Options{.name = "bench"});

    portal::WebBrowser browser(portal::WebBrowser::ForNode(n, nullptr));
    auto server = portal::PortalServer::Listen(browser, {.port = 0}).value();
    server->Start();
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // no Nagle wait between the request's header and body writes
    cli.set_read_timeout(60);

    const std::string body = json::compact(json::Json{{"to", to}, {"amount", "1e-18"}, {"message", "bench"}});
    std::vector<double> bare, route;
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = Clock::now();
      auto h = chain::SendERC20Tokens(Context::background().with_timeout(std::chrono::seconds(30)), url, token,
                                      wallet.private_key, to, "1");
      bare.push_back(micros(Clock::now() - t0));
      failures += !h;
      t0 = Clock::now();
      auto r = cli.Post("/api/wallet/send-tokens", body, "application/json");
      route.push_back(micros(Clock::now() - t0));
      failures += !(r && r->body.find("\"success\":true") != std::string::npos);
    }
    report("SendERC20Tokens", bare);
    report("/api/wallet/send-tokens", route);
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("route / bare (median): %.3f   failures: %d\n", median(route) / median(bare), failures);
    server->Stop();
    n.tasks->close();
  }
  (void)sh(devchain + " stop --pid-file " + pid.string());
  fs::remove_all(dir);
  return 0;
}
