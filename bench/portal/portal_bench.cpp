// Load harness for the portal server: "/api/nodeinfo" under concurrent keep-alive clients.
//
//   portal_bench [--clients N] [--seconds S]   measure with N client threads (16, 5 s)
//   portal_bench --serve [--port P]            only serve, for an outside load tool:
//       wrk -t4 -c16 -d5s -H 'Host: 127.0.0.1:P' http://127.0.0.1:P/api/nodeinfo
//
// The node behind the route reads its private-peers settings from two files on every
// request, as the running program does, so the figure includes that cost. Everything
// stays on the loopback interface.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace {

using namespace quorvane;

struct BenchNode final : portal::NodeInfoSource {
  std::filesystem::path dir;

  std::string PeerID() const override { return "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"; }
  std::string GetMyRegisteredDomain(const Context&) const override { return "alice"; }
  std::vector<std::string> BootnodePeerIDs() const override {
    return {"12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"};
  }
  bool BootnodeReachable() const override { return true; }
  Result<json::Json> GetPrivatePeersSettings(const Context&) const override {
    json::Json out = {{"enabled", false}, {"peers", nullptr}, {"tunEnabled", false}};
    if (auto s = file::read_file(dir / "settings.json")) {
      if (auto v = json::parse(*s); v && v->is_object()) {
        auto it = v->find("privatePeersEnabled");
        if (it != v->end() && it->is_boolean()) out["enabled"] = *it;
      }
    }
    if (auto p = file::read_file(dir / "private_peers.json")) {
      if (auto v = json::parse(*p); v && v->is_object() && v->contains("peers")) out["peers"] = (*v)["peers"];
    }
    return out;
  }
  std::string MainAdminPeerID() const override { return "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq"; }
  bool IsSubAdmin(std::string_view) const override { return false; }
  std::vector<std::string> Addrs() const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  int clients = 16;
  int seconds = 5;
  int port = 0;
  bool serve_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--clients") clients = next();
    else if (a == "--seconds") seconds = next();
    else if (a == "--port") port = next();
    else if (a == "--serve") serve_only = true;
    else {
      std::fprintf(stderr, "usage: portal_bench [--clients N] [--seconds S] [--serve] [--port P]\n");
      return 2;
    }
  }

  auto node = std::make_shared<BenchNode>();
  node->dir = std::filesystem::temp_directory_path() / fmt::format("portal_bench_{}", ::getpid());
  std::filesystem::create_directories(node->dir);
  (void)file::write_file_atomic(node->dir / "settings.json", R"({"privatePeersEnabled": false, "tunEnabled": false})");
  (void)file::write_file_atomic(node->dir / "private_peers.json", R"({"peers": []})");

  portal::WebBrowser::Parts parts;
  parts.info = node;
  portal::WebBrowser browser(parts);
  auto server = portal::PortalServer::Listen(browser, {.port = port});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->Start();
  port = (*server)->port();

  if (serve_only) {
    std::printf("serving on 127.0.0.1:%d for %d s\n", port, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } else {
    std::atomic<bool> stop{false};
    std::atomic<long> ok{0}, failed{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_read_timeout(5);
        long mine = 0, bad = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto res = cli.Get("/api/nodeinfo");
          if (res && res->status == 200) ++mine;
          else ++bad;
        }
        ok += mine;
        failed += bad;
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("portal /api/nodeinfo: %d clients, %.1f s, %ld requests (%ld failed), %.0f requests/s\n", clients,
                elapsed, ok.load(), failed.load(), static_cast<double>(ok.load()) / elapsed);
  }
  (*server)->Stop();
  std::filesystem::remove_all(node->dir);
  return 0;
}
