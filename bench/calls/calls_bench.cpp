// Call-signalling benchmark over real nodes in the end-to-end harness's namespaces: a
// bootnode on segments 1 and 2, A and B on segment 1, C on segment 2 (it reaches A only
// through the bootnode).
//
// Latency from POST /api/call/ice on the sender to the candidate's event on the
// receiver's signal stream, median and p99 of QV_BENCH_ROUNDS (500) candidates: A->B over
// a direct connection, then C->A through the bootnode relay. The sender's portal client
// is a persistent connection; the stream is read from a raw socket inside the receiver's
// namespace. Needs root. Figures, not pass/fail.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

int rounds = 500;
using SteadyClock = std::chrono::steady_clock;

void enterHost(const std::string& host) {
  int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    std::exit(1);
  }
  ::close(fd);
}

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

Json post(const QNode& n, const std::string& path, const Json& body = Json::object()) {
  auto v = quorvane::json::parse(http(n.name, "POST", "http://127.0.0.1:8080" + path, quorvane::json::compact(body)).body);
  return v ? *v : Json();
}

// Reads a node's signal stream and notes when each numbered candidate arrived.
class StreamClock {
 public:
  explicit StreamClock(const QNode& n) : reader_([this, host = n.name] { read(host); }) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  ~StreamClock() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
  }
  // When candidate `i` arrived, waiting up to 10 s for it.
  std::optional<SteadyClock::time_point> arrival(int i) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return seen_.size() > static_cast<size_t>(i) && seen_[i]; })) return std::nullopt;
    return *seen_[i];
  }

 private:
  void read(const std::string& host) {
    enterHost(host);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
    const std::string req = "GET /api/call/signals HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), 0);
    std::string buf;
    char chunk[8192];
    while (!stop_) {
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) break;
      const auto now = SteadyClock::now();
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      if (!open_ && buf.find("\"type\":\"state\"") != std::string::npos) open_ = true;
      for (std::size_t at; (at = buf.find("bench-cand-")) != std::string::npos;) {
        int i = std::atoi(buf.c_str() + at + 11);
        if (seen_.size() <= static_cast<size_t>(i)) seen_.resize(i + 1);
        if (!seen_[i]) seen_[i] = now;
        buf.erase(0, at + 11);
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<SteadyClock::time_point>> seen_;
  bool open_ = false;
  std::atomic<bool> stop_{false};
  int fd_ = -1;
  std::thread reader_;
};

struct Stats {
  double median = 0, p99 = 0;
  int failures = 0;
};

Stats latency(const QNode& from, StreamClock& to) {
  std::vector<double> ms;
  Stats s;
  std::thread t([&] {
    enterHost(from.name);
    httplib::Client cli("127.0.0.1", 8080);
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    cli.set_read_timeout(40, 0);
    for (int i = 0; i < rounds; ++i) {
      const std::string cand =
          "{\"candidate\":\"candidate:bench-cand-" + std::to_string(i) + " 1 udp 1 198.18.1.1 9 typ host\"}";
      const auto t0 = SteadyClock::now();
      auto r = cli.Post("/api/call/ice", quorvane::json::compact(Json{{"candidate", cand}}), "application/json");
      auto got = to.arrival(i);
      if (!r || r->body.find("\"success\":true") == std::string::npos || !got) {
        ++s.failures;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(*got - t0).count());
    }
  });
  t.join();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return s;
}

}  // namespace

TEST(CallsBench, SignallingLatency) {
  Net net;
  auto scratch = scratch_dir("bench_calls");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x62, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x63, 2, 13);
  giveName(a, "alice");
  giveName(b, "bob");
  giveName(c, "carol");
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  a.start(boot.addr());
  b.start(boot.addr());
  c.start("/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId);
  for (auto* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("[WEB BROWSER] Web interface available at", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n->dump();
  }

  Stats direct, relayed;
  {
    StreamClock onB(b);
    ASSERT_EQ(post(a, "/api/call/initiate", Json{{"peer_id", b.peerId}, {"domain", "bob"}}).value("success", false), true);
    ASSERT_TRUE(b.waitLine("[CALL] Incoming audio call")) << b.dump();
    ASSERT_EQ(post(b, "/api/call/accept").value("success", false), true);
    direct = latency(a, onB);
    post(a, "/api/call/end");
  }
  {
    StreamClock onA(a);
    ASSERT_TRUE(eventually([&] { return post(a, "/api/call/state").value("state", "") == "idle"; }, 10s));
    ASSERT_EQ(post(c, "/api/call/initiate", Json{{"peer_id", a.peerId}, {"domain", "alice"}}).value("success", false),
              true);
    ASSERT_TRUE(a.waitLine("[CALL] Incoming audio call from " + c.peerId.substr(0, 16))) << a.dump();
    ASSERT_EQ(post(a, "/api/call/accept").value("success", false), true);
    relayed = latency(c, onA);
    post(c, "/api/call/end");
  }
  std::printf("/api/call/ice A->B direct : median %.2f ms, p99 %.2f ms, %d failed of %d\n", direct.median, direct.p99,
              direct.failures, rounds);
  std::printf("/api/call/ice C->A relayed: median %.2f ms, p99 %.2f ms, %d failed of %d (%.1fx direct)\n",
              relayed.median, relayed.p99, relayed.failures, rounds,
              direct.median > 0 ? relayed.median / direct.median : 0.0);
}

namespace {
struct Args {
  Args() {
    if (const char* r = std::getenv("QV_BENCH_ROUNDS")) rounds = std::atoi(r);
  }
} args;
}  // namespace
