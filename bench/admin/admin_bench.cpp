// Median time of "/api/admin/subadmins/set" and "/api/admin/bootnodes" on a main
// administrator's node whose pool lists 1 or 8 connected bootnodes, all in this process on
// loopback; then 8 with one that never answers. The goal: 8 bootnodes at most 8x the
// one-bootnode time plus 10 ms, and under 100 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "node/base/bootnode_pool.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "test_servers.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<node::Node> makeNode(const std::string& adminId, bool bootnode) {
  auto n = std::make_shared<node::Node>();
  static int count = 0;
  auto dir = std::filesystem::temp_directory_path() / ("qv-admin-bench-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(count++));
  std::filesystem::create_directories(dir);
  n->dataDir = dir.string();
  n->isBootnode = bootnode;
  n->ctx = Context::background().with_cancel();
  p2p::HostOptions o;
  o.identity = p2p::Ed25519PrivateKey::generate().value();
  o.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
  o.nat_port_map = false;
  n->host = std::shared_ptr<p2p::Host>(p2p::Host::create(std::move(o)).value());
  auto s = std::make_shared<node::SystemSettings>();
  s->adminPeerID = adminId.empty() ? n->PeerID() : adminId;
  n->settings = s;
  return n;
}

std::string fullAddr(const node::Node& n) {
  for (const auto& a : n.host->listen_addrs()) {
    if (a.tcp_port()) return a.to_string() + "/p2p/" + n.PeerID();
  }
  return "/p2p/" + n.PeerID();
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Figures {
  double set = 0;
  double list = 0;
};

Figures run(int bootnodes, bool oneSilent, int calls) {
  auto m = makeNode("", false);
  std::vector<std::shared_ptr<node::Node>> boots;
  std::vector<std::string> records;
  for (int i = 0; i < bootnodes; ++i) {
    auto b = makeNode(m->PeerID(), true);
    const bool silent = oneSilent && i == 0;
    std::weak_ptr<node::Node> weak = b;
    (void)b->host->set_json_handler("/quorvane/admin/1.0.0", [weak, silent](p2p::JsonRequest req) {
      auto n = weak.lock();
      if (!n) return std::optional<std::string>();
      if (silent) {
        std::this_thread::sleep_for(6s);
        return std::optional<std::string>();
      }
      return n->handleAdminCommand(std::move(req));
    });
    (void)m->host->connect(Context::background().with_timeout(10s), b->host->id(), b->host->listen_addrs());
    records.push_back("_dnsaddr.boot.test,dnsaddr=" + fullAddr(*b));
    boots.push_back(b);
  }
  node::testing::Dnsmasq dns("test", records);
  auto settings = std::const_pointer_cast<node::SystemSettings>(m->settings);
  settings->discoveryDomain = "boot.test";
  settings->dnsResolver = dns.server();
  std::vector<std::string> txt;
  for (const auto& r : records) txt.push_back(r.substr(r.find(',') + 1));
  m->bootnodePool = node::NewBootnodePool(
      *settings, {.dnsLookup = [txt](const std::string&) -> Result<std::vector<std::string>> { return txt; },
                  .dohLookup = [](const std::string&) -> Result<std::vector<std::string>> { return fail("none"); },
                  .isBusy = [](const std::string&) { return false; }});

  portal::WebBrowser browser(portal::WebBrowser::ForNode(*m, nullptr));
  auto server = portal::PortalServer::Listen(browser, {.port = 0}).value();
  server->Start();
  httplib::Client cli("127.0.0.1", server->port());
  cli.set_read_timeout(120s);
  const std::string sub = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  std::vector<double> setTimes, listTimes;
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = cli.Post("/api/admin/subadmins/set", R"({"peer_id":")" + sub + R"(","is_admin":)" + (i % 2 ? "false" : "true") + "}",
                      "application/json");
    auto t1 = std::chrono::steady_clock::now();
    auto b = cli.Post("/api/admin/bootnodes", "", "application/json");
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b) std::fprintf(stderr, "request failed\n");
    setTimes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    listTimes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  for (auto& b : boots) {
    b->ctx.cancel();
    b->host->close();
  }
  m->host->close();
  return {medianMs(setTimes), medianMs(listTimes)};
}

}  // namespace

int main() {
  auto one = run(1, false, 50);
  auto eight = run(8, false, 50);
  std::printf("1 bootnode:  subadmins/set %.2f ms, bootnodes %.2f ms\n", one.set, one.list);
  std::printf("8 bootnodes: subadmins/set %.2f ms, bootnodes %.2f ms\n", eight.set, eight.list);
  std::printf("goal: set <= %.2f ms and < 100 ms; list <= %.2f ms and < 100 ms\n", 8 * one.set + 10, 8 * one.list + 10);
  auto silent = run(8, true, 3);
  std::printf("8 bootnodes, one silent: subadmins/set %.2f ms, bootnodes %.2f ms\n", silent.set, silent.list);
  return 0;
}
