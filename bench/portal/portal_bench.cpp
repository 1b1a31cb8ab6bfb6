// Load harness for the portal server: "/api/nodeinfo" under concurrent keep-alive clients.
//
//   portal_bench [--clients N] [--seconds S]   measure with N client threads (16, 5 s)
//   portal_bench --serve [--port P]            only serve, for an outside load tool:
//       wrk -t4 -c16 -d5s -H 'Host: 127.0.0.1:P' http://127.0.0.1:P/api/nodeinfo
//
// Behind the route is a real node without a host (no peer ID, no addresses): its
// domain, bootnode and administrator state are read under their locks and its
// private-peers settings from two files on every request, as in the running program.
// Everything stays on the loopback interface.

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

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/file.h"

using namespace quorvane;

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

  auto dir = std::filesystem::temp_directory_path() / fmt::format("portal_bench_{}", ::getpid());
  std::filesystem::create_directories(dir);
  (void)file::write_file_atomic(dir / "settings.json", R"({"privatePeersEnabled": false, "tunEnabled": false})");
  (void)file::write_file_atomic(dir / "private_peers.json", R"({"peers": []})");

  node::Node node;
  node.dataDir = dir.string();
  auto settings = std::make_shared<node::SystemSettings>();
  settings->adminPeerID = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";
  node.settings = settings;
  node.myDomain = "alice.tovr";
  node.BootnodePeerIDs = {"12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz"};
  node.bootnodeReachable = true;

  portal::WebBrowser browser(portal::WebBrowser::ForNode(node, nullptr));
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
  std::filesystem::remove_all(dir);
  return 0;
}
