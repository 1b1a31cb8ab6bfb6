// Direct-message benchmark over real nodes in the end-to-end harness's namespaces: a
// bootnode on segments 1 and 2, A and four senders on segment 1, C on segment 2.
//
// (1) Latency of /api/message/dm, median and p99: A->B over a direct connection and C->A
//     through the bootnode (with the path that won the race), beside the small JSON
//     request/reply of p2p_bench run in the same namespaces at the same time.
// (2) Messages per second stored by A from 4 senders x 4 clients each, with empty
//     conversations and again with 2,000 messages in each.
// Every client is a persistent HTTP connection opened from inside the node's namespace.
// Needs root. Figures, not pass/fail.
//
// Usage: [QV_BENCH_ROUNDS=200] [QV_BENCH_PER_SENDER=100] bench_dm

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

int rounds = 200;
int perSender = 100;

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

// Runs `fn` on a thread that has entered `host`'s network namespace.
void inHost(const std::string& host, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      std::exit(1);
    }
    ::close(fd);
    fn();
  });
  t.join();
}

// One persistent portal connection of a node; call from inside its namespace.
struct Client {
  httplib::Client cli{"127.0.0.1", 8080};
  Client() {
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(20, 0);
  }
  bool send(const std::string& peer, const std::string& text) {
    auto r = cli.Post("/api/message/dm", quorvane::json::compact(Json{{"peer", peer}, {"text", text}}),
                      "application/json");
    return r && r->status == 200 && r->body.find("\"success\":true") != std::string::npos;
  }
};

struct Stats {
  double median = 0, p99 = 0;
  int failures = 0;
};

// The portal's own round trip on the same kind of connection: GET /api/node.
double portalRoundTrip(const QNode& n) {
  std::vector<double> ms;
  inHost(n.name, [&] {
    Client c;
    for (int i = 0; i < 100; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (c.cli.Get("/api/node"))
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  });
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[ms.size() / 2];
}

Stats latency(const QNode& from, const QNode& to, const std::string& tag) {
  std::vector<double> ms;
  Stats s;
  inHost(from.name, [&] {
    Client c;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      bool ok = c.send(to.peerId, tag + " " + std::to_string(i));
      auto d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ok) {
        ms.push_back(d);
      } else {
        ++s.failures;
      }
    }
  });
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return s;
}

// Messages per second that `to` stored from `senders`, 4 clients each.
double throughput(const std::vector<QNode*>& senders, const QNode& to, const std::string& tag, int* failures) {
  std::atomic<int> ok{0}, bad{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto* s : senders)
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, s, k] {
        inHost(s->name, [&] {
          Client c;
          for (int i = k; i < perSender; i += 4) (c.send(to.peerId, tag + std::to_string(i)) ? ok : bad)++;
        });
      });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *failures = bad;
  return ok / secs;
}

// The C++ request/reply figure of p2p_bench, run inside A's namespace.
std::string p2pRoundTrip() {
  auto bin = quorvane_bin().parent_path().parent_path().parent_path() / "bench" / "p2p" / "p2p_bench";
  auto r = run({"ip", "netns", "exec", "na", bin.string(), "--bytes", "1048576", "--rounds", "1000"}, 120s);
  for (std::size_t at = 0; (at = r.out.find("C++ a->b", at)) != std::string::npos; ++at) {
    auto colon = r.out.find(':', at);
    return r.out.substr(colon + 1, r.out.find('\n', colon) - colon - 1);
  }
  return "unavailable (" + bin.string() + ")";
}

}  // namespace

TEST(DMBench, LatencyAndThroughput) {
  Net net;
  auto scratch = scratch_dir("bench_dm");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x62, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x63, 2, 13);
  QNode d = makeQNode(net, scratch, "nd", 0x64, 1, 14);
  QNode e = makeQNode(net, scratch, "ne", 0x65, 1, 15);
  QNode f = makeQNode(net, scratch, "nf", 0x66, 1, 16);
  std::vector<QNode*> all{&a, &b, &c, &d, &e, &f};
  int k = 0;
  for (auto* n : all) giveName(*n, "user" + std::to_string(k++));
  const std::string bootOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  for (auto* n : all) n->start(n == &c ? bootOnSegment2 : boot.addr());
  for (auto* n : all) {
    ASSERT_TRUE(n->waitLine("Portal running at", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n->dump();
  }

  // Warm-up: connections and conversations exist before anything is timed.
  for (auto* s : std::vector<QNode*>{&b, &d, &e, &f})
    inHost(s->name, [&] { ASSERT_TRUE(Client().send(a.peerId, "warm-up")); });
  inHost("na", [&] { ASSERT_TRUE(Client().send(b.peerId, "warm-up")); });
  inHost("nc", [&] { ASSERT_TRUE(Client().send(a.peerId, "warm-up")); });

  const std::string p2p = p2pRoundTrip();
  const double portalGet = portalRoundTrip(a);
  Stats direct = latency(a, b, "direct");
  const int relayWins = c.count("[DM] Sent via relay"), directWins = c.count("[DM] Sent via direct");
  Stats relayed = latency(c, a, "relayed");
  const int relayWon = c.count("[DM] Sent via relay") - relayWins;
  const int directWon = c.count("[DM] Sent via direct") - directWins;

  int failEmpty = 0, failFull = 0;
  std::vector<QNode*> senders{&b, &d, &e, &f};
  double empty = throughput(senders, a, "empty ", &failEmpty);

  // Each of A's conversations with the senders grows to 2,000 messages before the run.
  a.proc->stop();
  for (auto* s : senders) {
    Json list = Json::array();
    for (int i = 0; i < 2000; ++i)
      list.push_back({{"from", s->peerId}, {"nick", "x"}, {"message", "filler " + std::to_string(i)},
                      {"timestamp", "2026-01-01T00:00:00Z"}});
    writeFile(a.data() / "dm" / (s->peerId + ".json"), quorvane::json::indented(list));
  }
  a.start(boot.addr());
  ASSERT_TRUE(a.waitLine("Portal running at", 30s)) << a.dump();
  ASSERT_TRUE(a.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << a.dump();
  for (auto* s : senders) inHost(s->name, [&] { (void)Client().send(a.peerId, "reconnect"); });
  double full = throughput(senders, a, "full ", &failFull);

  std::printf("p2p_bench JSON request/reply, C++ a->b: %s\n", p2p.c_str());
  std::printf("portal GET /api/node on a persistent connection: median %.2f ms\n", portalGet);
  std::printf("/api/message/dm A->B direct : median %.2f ms, p99 %.2f ms, %d failed of %d\n", direct.median, direct.p99,
              direct.failures, rounds);
  std::printf("/api/message/dm C->A relayed: median %.2f ms, p99 %.2f ms, %d failed of %d; won by relay %d, "
              "by direct %d\n",
              relayed.median, relayed.p99, relayed.failures, rounds, relayWon, directWon);
  std::printf("stored by A, 4 senders x 4 clients, empty conversations : %.0f messages/s (%d failed)\n", empty,
              failEmpty);
  std::printf("stored by A, 4 senders x 4 clients, 2,000 messages each: %.0f messages/s (%d failed)\n", full,
              failFull);
}

namespace {
// Sizes from the environment, so the harness's own main keeps the command line.
struct Args {
  Args() {
    if (const char* r = std::getenv("QV_BENCH_ROUNDS")) rounds = std::atoi(r);
    if (const char* p = std::getenv("QV_BENCH_PER_SENDER")) perSender = std::atoi(p);
  }
} args;
}  // namespace
