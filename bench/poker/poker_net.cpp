// Poker tables over the network, under load: one bootnode that the DNS record lists (so
// it is every table's authority) and six player nodes, each a real `quorvane` process in a
// host namespace of its own. Heads-up tables play by checks and calls, each action posted
// to the acting player's own portal; every player's event stream is read as the app would.
//
// Figures: hands per minute at 1 table and at N tables (QV_BENCH_TABLES, default 100) in
// one run, each over QV_BENCH_SECONDS (default 60); the latency from an action's POST to
// the acting player's own event stream showing it (p50, p99); and, as the reference, a
// bare "request_tables" round trip from a player namespace to the bootnode (p50, p99),
// measured idle and while the tables of each phase play. The machine's own latency can
// drift within a minute, so each phase's action latency is also set beside the round trip
// taken during that phase. The players of each table begin at their own moment within
// one hand's cycle (QV_BENCH_LOCKSTEP=1: all at once).
//
// Runs as root under `unshare --net --mount` (the end-to-end harness); not part of CI. With
// QUORVANE_BIN=build/release/src/app/quorvane and
// QV_TESTPEER=build/release/tests/e2e/testpeer/qv_testpeer set, run
// build/release/bench/poker/bench_poker_net.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bootnet_support.h"
#include "poker_support.h"

using namespace bootnet_e2e;
using namespace poker_e2e;

namespace {

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

using Clock = std::chrono::steady_clock;

// One hand's cycle at a table: the node's 3 s pause between hands and a few actions.
constexpr auto kHandCycle = std::chrono::milliseconds(3100);

// Moves the calling thread into a host's network namespace: every socket it makes from
// then on belongs there (the portals listen on each namespace's own loopback).
void enterHost(const std::string& host) {
  int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << host;
  ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << host;
  ::close(fd);
}

// The states one player's event stream delivered for one table, newest last.
class Stream {
 public:
  /// A state that arrived at `at` (the time its bytes were read, before they are parsed).
  void push(Clock::time_point at, Json s) {
    std::lock_guard lock(mu_);
    ++total_;
    states_.push_back({at, std::move(s)});
    if (states_.size() > 64) states_.pop_front();
    cv_.notify_all();
  }
  /// Waits for a state after `seen` deliveries; returns it with its arrival time.
  std::optional<std::pair<Clock::time_point, Json>> next(std::size_t& seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return delivered_() > seen; })) return std::nullopt;
    seen = delivered_();
    return states_.back();
  }
  std::size_t delivered() {
    std::lock_guard lock(mu_);
    return delivered_();
  }
 private:
  std::size_t delivered_() const { return total_; }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Clock::time_point, Json>> states_;
  std::size_t total_ = 0;
};

// Reads one player's event stream for one table until `stop`.
void readEvents(const QNode& n, const std::string& table, Stream& out, const std::atomic<bool>& stop) {
  enterHost(n.name);
  httplib::Client cli("127.0.0.1", 8080);
  cli.set_read_timeout(std::chrono::seconds(5));
  std::string buffer;
  while (!stop) {
    (void)cli.Get("/api/games/poker/events?table_id=" + table, [&](const char* data, std::size_t len) {
      const auto at = Clock::now();
      buffer.append(data, len);
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
        std::string event = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        const auto body = event.find("data: ");
        if (!event.starts_with("event: state") || body == std::string::npos) continue;
        if (auto v = quorvane::json::parse(event.substr(body + 6))) out.push(at, std::move(*v));
      }
      return !stop.load();
    });
  }
}

struct Table {
  std::string id;
  QNode* a = nullptr;
  QNode* b = nullptr;
  Stream streamA, streamB;
  std::atomic<int> hands{0};
  std::mutex mu;
  std::vector<double> latencyMs;
};

// Plays one table from `start` on: on each state from the acting player's stream, posts
// check or call on that player's own portal and times the stream's next state.
void drive(Table& t, Clock::time_point start, const std::atomic<bool>& stop, const std::atomic<bool>& measuring) {
  while (!stop && Clock::now() < start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::map<std::string, std::pair<QNode*, Stream*>> who{{t.a->peerId, {t.a, &t.streamA}},
                                                         {t.b->peerId, {t.b, &t.streamB}}};
  // One kept-alive connection to each player's portal, as the app holds one: a new
  // connection per action would time the portal's accept with every action.
  std::map<QNode*, std::unique_ptr<httplib::Client>> clients;
  std::size_t seenA = 0;
  std::int64_t lastCounted = -1;
  while (!stop) {
    auto got = t.streamA.next(seenA, std::chrono::milliseconds(500));
    if (!got) continue;
    const Json& s = got->second;
    const std::string phase = s.value("phase", "");
    const auto hand = s.value("hand_number", std::int64_t{0});
    if (phase == "showdown" && hand != lastCounted) {
      lastCounted = hand;
      if (measuring) ++t.hands;
      continue;
    }
    if (phase != "pre-flop" && phase != "flop" && phase != "turn" && phase != "river") continue;
    const std::string turn = seatOf(s, s["current_player"]);
    auto it = who.find(turn);
    if (it == who.end()) continue;
    auto [node, stream] = it->second;
    const Json me = playerOf(s, turn);
    const auto owed = s["current_bet"].get<std::int64_t>() - me["current_bet"].get<std::int64_t>();
    std::size_t seen = stream->delivered();
    const Json before = publicView(s);
    auto& cli = clients[node];
    if (!cli) {
      enterHost(node->name);  // the connection is made in the player's namespace
      cli = std::make_unique<httplib::Client>("127.0.0.1", 8080);
      cli->set_keep_alive(true);
      cli->set_tcp_nodelay(true);  // as a browser: no Nagle wait between header and body
    }
    const std::string body = quorvane::json::compact(
        Json{{"table_id", t.id}, {"action", owed > 0 ? "call" : "check"}});
    const auto t0 = Clock::now();
    auto r = cli->Post("/api/games/poker/action", body, "application/json");
    if (!r || r->status != 200) continue;
    // The acting player's own stream shows the action.
    const auto until = t0 + std::chrono::seconds(5);
    while (Clock::now() < until) {
      auto next = stream->next(seen, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!next) break;
      if (publicView(next->second) == before) continue;
      if (measuring) {
        std::lock_guard lock(t.mu);
        t.latencyMs.push_back(std::chrono::duration<double, std::milli>(next->first - t0).count());
      }
      break;
    }
  }
}

// A bare "request_tables" round trip from `host`'s namespace to the bootnode, `rounds`
// times, through the test peer; the times in ms.
std::vector<double> roundTrips(const std::string& host, const fs::path& scratch, const QNode& boot, int rounds) {
  std::vector<Json> script{Json{{"op", "connect"}, {"addr", boot.addr()}}};
  const std::string request = "{\"type\":\"request_tables\",\"table_id\":\"\",\"player_id\":\"" +
                              identity(0x6F).first + "\",\"timestamp\":1}\n";
  for (int i = 0; i < rounds; ++i)
    script.push_back(Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", kPoker}, {"payload", request}});
  std::vector<double> out;
  for (const auto& a : runTestpeer(host, 0x6F, scratch, script, 120s))
    if (a.contains("us")) out.push_back(a["us"].get<double>() / 1000.0);
  return out;
}

}  // namespace

TEST(PokerNet, HandsPerMinuteAndActionLatency) {
  const int manyTables = envInt("QV_BENCH_TABLES", 100);
  const int seconds = envInt("QV_BENCH_SECONDS", 60);
  Net net;
  auto scratch = scratch_dir("bench_poker_net");
  QNode boot = makeQNode(net, scratch, "boot", 0x61, 1, 2, true);
  std::vector<QNode> players;
  for (int i = 0; i < 6; ++i)
    players.push_back(makeQNode(net, scratch, "p" + std::to_string(i + 1), static_cast<unsigned char>(0x62 + i), 1,
                                11 + i));
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);

  BootRecord dns({boot.addr()});
  ASSERT_TRUE(dns.ready());
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  for (auto& p : players) p.start(boot.addr());
  for (auto& p : players) {
    ASSERT_TRUE(p.waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS")) << p.dump();
    ASSERT_TRUE(p.waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers", 30s)) << p.dump();
  }

  const auto idle = roundTrips("tp", scratch, boot, 200);
  std::printf("request_tables round trip, idle: p50 %.2f ms, p99 %.2f ms (%zu)\n", percentile(idle, 0.5),
              percentile(idle, 0.99), idle.size());

  int created = 0;
  auto play = [&](int count) {
    std::vector<std::unique_ptr<Table>> tables;
    for (int i = 0; i < count; ++i, ++created) {
      auto t = std::make_unique<Table>();
      // Pairs spread over the six players: each plays about count / 3 tables.
      t->a = &players[created % 6];
      t->b = &players[(created + 1 + (created / 6) % 5) % 6];
      auto c = post(*t->a, "/api/games/poker/create",
                    {{"name", "bench" + std::to_string(created)}, {"min_buy_in", 200}, {"max_buy_in", 10000}});
      EXPECT_EQ(c["success"], true) << c.dump();
      t->id = c.value("table_id", "");
      tables.push_back(std::move(t));
    }
    std::atomic<bool> stop{false}, measuring{false};
    std::vector<std::jthread> threads;
    for (auto& t : tables) {
      threads.emplace_back([&, tp = t.get()] { readEvents(*tp->a, tp->id, tp->streamA, stop); });
      threads.emplace_back([&, tp = t.get()] { readEvents(*tp->b, tp->id, tp->streamB, stop); });
    }
    for (auto& t : tables) {
      for (QNode* n : {t->a, t->b}) {
        EXPECT_TRUE(eventually([&] {
          auto j = post(*n, "/api/games/poker/join", {{"table_id", t->id}, {"seat_index", -1}, {"buy_in", 10000}});
          // A node that has not heard of the table yet asks the bootnodes for their list.
          if (j.value("error", "") == "Table not found") (void)http(n->name, "GET", kPortal + "/api/games/poker/tables");
          return j.value("success", false);
        }, 20s)) << t->id << " " << n->name;
      }
    }
    // Each table's players begin at their own moment within one hand's cycle, as the
    // players of independent tables do. Begun all at once, the tables stay in step (every
    // hand is a few actions and the same pause), so their hands would end, pause and start
    // again within the same few milliseconds, hand after hand: a load no set of separate
    // tables makes, whose bursts, not the tables, would then set the tail of the latency.
    // QV_BENCH_LOCKSTEP=1 begins them all at once, for that load.
    const bool lockstep = envInt("QV_BENCH_LOCKSTEP", 0) != 0;
    const auto driversStart = Clock::now();
    for (std::size_t i = 0; i < tables.size(); ++i) {
      const auto start =
          lockstep ? driversStart : driversStart + kHandCycle * static_cast<long>(i) / static_cast<long>(tables.size());
      threads.emplace_back([&, tp = tables[i].get(), start] { drive(*tp, start, stop, measuring); });
    }
    // Every table past its first deal, its players begun.
    std::this_thread::sleep_until(driversStart + kHandCycle + 5s);
    std::vector<double> busy;
    measuring = true;
    const auto began = Clock::now();
    busy = roundTrips("tp", scratch, boot, 200);
    std::this_thread::sleep_until(began + std::chrono::seconds(seconds));
    measuring = false;
    const double minutes = std::chrono::duration<double>(Clock::now() - began).count() / 60.0;
    stop = true;
    threads.clear();
    std::vector<double> lat;
    int hands = 0;
    for (auto& t : tables) {
      hands += t->hands;
      lat.insert(lat.end(), t->latencyMs.begin(), t->latencyMs.end());
    }
    const double hpm = hands / minutes;
    std::printf("%d tables: %.1f hands/minute; action to own event stream p50 %.2f ms, p99 %.2f ms (%zu)\n", count,
                hpm, percentile(lat, 0.5), percentile(lat, 0.99), lat.size());
    if (!busy.empty())
      std::printf("request_tables round trip while %d tables play: p50 %.2f ms, p99 %.2f ms (%zu)\n", count,
                  percentile(busy, 0.5), percentile(busy, 0.99), busy.size());
    std::fflush(stdout);
    for (auto& t : tables)
      for (QNode* n : {t->a, t->b}) (void)post(*n, "/api/games/poker/leave", {{"table_id", t->id}});
    return std::tuple{hpm, lat, busy};
  };
  auto [one, oneLat, oneBusy] = play(1);
  auto [many, manyLat, manyBusy] = play(manyTables);
  std::printf("ratio: %d tables play %.1f times the hands of one (goal >= %.0f)\n", manyTables,
              one > 0 ? many / one : 0.0, manyTables * 0.8);
  // The action latency beside the bare round trip measured in the same conditions: each
  // phase against the round trip taken while its tables play, and against the idle one.
  auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
    return percentile(b, 0.5) > 0 ? percentile(a, 0.5) / percentile(b, 0.5) : 0.0;
  };
  std::printf(
      "action p50 / round-trip p50 (goal <= 3): 1 table vs idle %.2f, vs during %.2f; %d tables vs busy %.2f, vs idle "
      "%.2f\n",
      ratio(oneLat, idle), ratio(oneLat, oneBusy), manyTables, ratio(manyLat, manyBusy), ratio(manyLat, idle));
  std::printf("action p99 at %d tables %.1f ms (goal <= 250)\n", manyTables, percentile(manyLat, 0.99));
  std::fflush(stdout);

  for (auto& p : players) p.proc->stop();
  boot.proc->stop();
  dns.stop();
}
