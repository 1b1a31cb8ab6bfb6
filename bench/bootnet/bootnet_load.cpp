// Load of one bootnode with 100 ordinary nodes.
//
// The bootnode is the real `quorvane -bnode` process in a host namespace of its own. The
// ordinary nodes are node records with their own libp2p hosts and data folders, running
// the ordinary node's own registry client and push handlers (the same code as the
// program; the rest of a node — portal, upkeep loops — plays no part in the bootnode's
// load). The libp2p resource manager of the bootnode admits 8 connections per source
// address, so the nodes run in groups of 8, each group a process of this binary in a host
// namespace with its own address. Every node owns a name on the bootnode, so the
// presence pushes carry all of them.
//
// Figures printed: the bootnode's CPU time per minute and resident memory with 100
// registered peers receiving its 5 s pushes, and the time until a newcomer shows in
// every node's registry fetch and in every node's known peers (new-peer gossip).
//
// Runs as root under `unshare --net --mount` (the end-to-end harness); not part of CI:
//   QUORVANE_BIN=build/release/src/app/quorvane build/release/bench/bootnet/bench_bootnet
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "node/bootnet/wire.h"
#include "test_nodes.h"

using namespace std::chrono_literals;
using namespace quorvane;
using namespace quorvane::node;

namespace {

constexpr int kPeers = 100;
constexpr int kGroupSize = 8;
constexpr int kPort = 54545;

struct ProcStats {
  double cpuSeconds = 0;
  long rssKiB = 0;
};

ProcStats statsOf(int pid) {
  ProcStats s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
  }
  return s;
}

p2p::Ed25519PrivateKey keyOf(int i) {
  std::vector<std::uint8_t> seed(32, 0);
  seed[0] = 0xB0;
  seed[1] = static_cast<std::uint8_t>(i >> 8);
  seed[2] = static_cast<std::uint8_t>(i & 0xff);
  return p2p::Ed25519PrivateKey::from_seed(seed).value();
}
std::string idOf(int i) { return p2p::PeerId::from_private_key(keyOf(i)).to_base58(); }

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Counters {
  std::atomic<int> subAdmins{0}, aliases{0}, online{0};
};

std::shared_ptr<Node> ordinaryNode(int i, const std::string& ip, const std::string& bootAddr, Counters& c) {
  auto opts = quorvane::node::testing::loopbackOptions();
  opts.identity = keyOf(i);
  opts.listen_addrs = {p2p::Multiaddr::parse("/ip4/" + ip + "/tcp/0").value()};
  auto n = quorvane::node::testing::makeNode("bench-" + std::to_string(i), false, true, std::move(opts));
  n->Bootstrap = {bootAddr};
  n->BootnodePeerIDs = {idOf(0)};
  auto serve = [n](const char* protocol, quorvane::node::testing::JsonHandler h, std::atomic<int>* counter) {
    std::weak_ptr<Node> weak = n;
    (void)n->host->set_json_handler(protocol, [weak, h, counter](p2p::JsonRequest req) -> std::optional<std::string> {
      if (counter) ++*counter;
      auto node = weak.lock();
      if (!node) return std::nullopt;
      return ((*node).*h)(std::move(req));
    });
  };
  serve(proto::kPeerGossip, &Node::handlePeerGossip, nullptr);
  serve(proto::kPeersGossip, &Node::handlePeersGossip, nullptr);
  serve(proto::kRoomGossip, &Node::handleRoomGossip, nullptr);
  serve(proto::kPageVisibility, &Node::handlePageVisibilityGossip, nullptr);
  serve(proto::kSubAdmins, &Node::handleSubAdminGossip, &c.subAdmins);
  serve(proto::kBootnodeAliases, &Node::handleBootnodeAliasGossip, &c.aliases);
  serve(proto::kPeerStatus, &Node::handlePeerStatusGossip, nullptr);
  serve(proto::kOnlineStatus, &Node::handleOnlineStatusSync, &c.online);
  serve(proto::kPeerInfo, &Node::handlePeerInfoGossip, nullptr);
  // The name list is another feature's; a sink keeps the bootnode's pushes from retrying.
  (void)n->host->set_json_handler(proto::kDomainGossip, [](p2p::JsonRequest) { return std::optional<std::string>(); });
  return n;
}

// Connects, registers and fetches like a starting node; the first error, or empty.
std::string joined(Node& n, const std::string& bootAddr) {
  auto ctx = Context::background().with_timeout(20s);
  if (auto st = n.connect(ctx, bootAddr); !st) return "connect: " + st.error().message();
  if (auto st = n.registerWithBootnode(ctx); !st) return "register: " + st.error().message();
  if (auto st = n.fetchPeersFromBootnode(ctx); !st) return "fetch: " + st.error().message();
  return {};
}

double since(e2e::Clock::time_point t) { return std::chrono::duration<double>(e2e::Clock::now() - t).count(); }

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads "key=value" numbers from the last line of `proc` that starts with `prefix`.
std::map<std::string, long long> lastFigures(e2e::Proc& proc, const std::string& prefix) {
  std::map<std::string, long long> out;
  auto lines = proc.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->rfind(prefix, 0) != 0) continue;
    std::istringstream in(it->substr(prefix.size()));
    std::string kv;
    while (in >> kv) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stoll(kv.substr(eq + 1));
    }
    break;
  }
  return out;
}

}  // namespace

// One group of nodes, run by the load test below in a host namespace of its own:
// QV_BENCH_GROUP=<first node index>:<count>:<own address>:<bootnode address>. It joins
// its nodes, then every second prints "figures joined=.. subadmins=.. ..." and, once
// every node has seen the newcomer named in the file QV_BENCH_NEWCOMER, the epoch
// milliseconds at which the last fetch and the last gossip saw it.
TEST(BootnetLoadGroup, Run) {
  std::string spec = env("QV_BENCH_GROUP");
  if (spec.empty()) GTEST_SKIP() << "run by BootnetLoad";
  std::istringstream in(spec);
  std::string first, count, ip, bootAddr;
  std::getline(in, first, ':');
  std::getline(in, count, ':');
  std::getline(in, ip, ':');
  std::getline(in, bootAddr);
  Counters c;
  std::vector<std::shared_ptr<Node>> nodes;
  for (int i = std::stoi(first); i < std::stoi(first) + std::stoi(count); ++i) {
    nodes.push_back(ordinaryNode(i, ip, bootAddr, c));
    auto err = joined(*nodes.back(), bootAddr);
    if (!err.empty()) std::printf("join-error node=%d %s\n", i, err.c_str());
  }
  std::string newcomer;
  long long fetchSeen = 0, gossipSeen = 0;
  std::vector<bool> fetched(nodes.size()), heard(nodes.size());
  for (;;) {
    if (newcomer.empty()) {
      std::ifstream f(env("QV_BENCH_NEWCOMER"));
      std::getline(f, newcomer);
    }
    if (!newcomer.empty()) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!fetched[i]) {
          auto ids = nodes[i]->fetchPeersFromBootnode(Context::background().with_timeout(10s));
          if (ids && std::find(ids->begin(), ids->end(), newcomer) != ids->end()) {
            fetched[i] = true;
            fetchSeen = std::max(fetchSeen, nowMs());
          }
        }
        if (!heard[i]) {
          std::shared_lock lock(nodes[i]->knownPeersMu);
          if (nodes[i]->knownPeers.contains(newcomer)) {
            heard[i] = true;
            gossipSeen = std::max(gossipSeen, nowMs());
          }
        }
      }
    }
    bool allFetched = std::all_of(fetched.begin(), fetched.end(), [](bool b) { return b; });
    bool allHeard = std::all_of(heard.begin(), heard.end(), [](bool b) { return b; });
    std::printf("figures joined=%zu subadmins=%d aliases=%d online=%d fetchseen=%lld gossipseen=%lld\n",
                nodes.size(), c.subAdmins.load(), c.aliases.load(), c.online.load(),
                allFetched ? fetchSeen : 0LL, allHeard ? gossipSeen : 0LL);
    std::fflush(stdout);
    std::this_thread::sleep_for(newcomer.empty() ? 1000ms : 100ms);
  }
}

TEST(BootnetLoad, OneBootnodeHundredPeers) {
  if (!std::string(env("QV_BENCH_GROUP")).empty()) GTEST_SKIP();
  e2e::Net net;
  auto scratch = e2e::scratch_dir("bench_bootnet");
  net.add_host("boot");
  const std::string bootIp = net.attach("boot", 1, 2);
  const std::string bootId = idOf(0);
  const std::string bootAddr = "/ip4/" + bootIp + "/tcp/" + std::to_string(kPort) + "/p2p/" + bootId;
  auto data = scratch / "boot" / "data";
  std::filesystem::create_directories(data);
  {
    std::ofstream(data / "id.json") << json::indented(json::Json{{"priv_key", keyOf(0).raw_base64()}});
    // Every peer owns a name; the bootnode has page flags, a sub-administrator and an alias to push.
    json::Json peers = json::Json::object();
    for (int i = 1; i <= kPeers + 1; ++i) {
      peers[idOf(i)] = {{"addresses", json::Json::array()}, {"domain", "peer" + std::to_string(i) + ".tovr"}};
    }
    std::ofstream(data / "peers.json") << json::indented(peers);
    std::ofstream(data / "page_visibility.json") << R"({"wallet": true, "games": false})";
    std::ofstream(data / "sub_admins.json") << "[\"" << idOf(1) << "\"]";
    std::ofstream(data / "bootnode_aliases.json") << "{\"" << bootId << "\": \"bench\"}";
  }
  const std::map<std::string, std::string> nodeEnv{{"QUORVANE_TEST_REACHABILITY", "1"},
                                                   {"QUORVANE_NAT_PORT_MAPPING", "false"}};
  e2e::Proc boot("boot", "boot",
                 {e2e::quorvane_bin().string(), "-bnode", "-datadir", (scratch / "boot").string(), "-listenport",
                  std::to_string(kPort)},
                 nodeEnv);
  ASSERT_TRUE(boot.wait_line("[ADMIN] Bootnode started successfully", 30s));
  // Its own cost with no peer, over 20 s.
  const auto idleStart = statsOf(boot.pid());
  std::this_thread::sleep_for(20s);
  const auto idle = statsOf(boot.pid());
  const double idlePerMinute = (idle.cpuSeconds - idleStart.cpuSeconds) * 3.0;

  // The groups, one host namespace each.
  const auto newcomerFile = scratch / "newcomer.txt";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::unique_ptr<e2e::Proc>> groups;
  auto joinStart = e2e::Clock::now();
  for (int g = 0, first = 1; first <= kPeers; ++g, first += kGroupSize) {
    const std::string host = "grp" + std::to_string(g);
    net.add_host(host);
    const std::string ip = net.attach(host, 1, 100 + g);
    const int count = std::min(kGroupSize, kPeers - first + 1);
    auto groupEnv = nodeEnv;
    groupEnv["QV_BENCH_GROUP"] = std::to_string(first) + ":" + std::to_string(count) + ":" + ip + ":" + bootAddr;
    groupEnv["QV_BENCH_NEWCOMER"] = newcomerFile.string();
    groups.push_back(std::make_unique<e2e::Proc>(host, host, std::vector<std::string>{self, "--gtest_filter=BootnetLoadGroup.*"},
                                                 groupEnv));
  }
  auto totals = [&](const std::string& key) {
    long long sum = 0;
    for (auto& g : groups) sum += lastFigures(*g, "figures ")[key];
    return sum;
  };
  ASSERT_TRUE(e2e::eventually([&] { return totals("joined") == kPeers; }, 120s)) << "joined " << totals("joined");
  for (auto& g : groups) EXPECT_EQ(g->count("join-error"), 0) << g->name();
  std::printf("joined %d nodes (connect, register, fetch each) in %.1f s\n", kPeers, since(joinStart));

  // Steady state: every node is pushed to every 5 s. Measure one minute.
  std::this_thread::sleep_for(10s);
  const long long pushesBefore = totals("subadmins");
  const auto before = statsOf(boot.pid());
  auto windowStart = e2e::Clock::now();
  std::this_thread::sleep_for(60s);
  const auto after = statsOf(boot.pid());
  const double window = since(windowStart);
  const double cpuPerMinute = (after.cpuSeconds - before.cpuSeconds) * 60.0 / window;
  const long long pushes = totals("subadmins") - pushesBefore;
  std::printf("bootnode before any peer: CPU %.2f s per minute, RSS %.1f MB\n", idlePerMinute, idle.rssKiB / 1024.0);
  std::printf("bootnode with %d peers: CPU %.2f s per minute (%.2f%% of one core), RSS %.1f MB\n", kPeers,
              cpuPerMinute, cpuPerMinute / 60.0 * 100.0, after.rssKiB / 1024.0);
  std::printf("sub-administrator pushes received in the window: %lld (%.1f per node per minute)\n", pushes,
              static_cast<double>(pushes) * 60.0 / window / kPeers);
  std::printf("pushes received in total: sub-admins %lld, aliases %lld, online status %lld\n", totals("subadmins"),
              totals("aliases"), totals("online"));
  EXPECT_GE(pushes, kPeers * 10) << "every node should get a push every 5 s";

  // A newcomer from this process's own address: how long until every node's registry
  // fetch lists it, and until every node has heard of it through the new-peer gossip.
  Counters mine;
  auto newcomer = ordinaryNode(kPeers + 1, "198.18.1.1", bootAddr, mine);
  std::ofstream(newcomerFile) << newcomer->PeerID() << "\n";
  std::this_thread::sleep_for(1500ms);  // every group has read the name
  const long long t0 = nowMs();
  auto err = joined(*newcomer, bootAddr);
  ASSERT_EQ(err, "");
  const double registered = static_cast<double>(nowMs() - t0) / 1000.0;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        for (auto& g : groups) {
          auto f = lastFigures(*g, "figures ");
          if (f["fetchseen"] == 0 || f["gossipseen"] == 0) return false;
        }
        return true;
      },
      30s));
  long long fetchAll = 0, gossipAll = 0;
  for (auto& g : groups) {
    auto f = lastFigures(*g, "figures ");
    fetchAll = std::max(fetchAll, f["fetchseen"]);
    gossipAll = std::max(gossipAll, f["gossipseen"]);
  }
  std::printf("newcomer: registered in %.3f s; in every node's registry fetch after %.3f s; "
              "in every node's known peers (new-peer gossip) after %.3f s\n",
              registered, static_cast<double>(fetchAll - t0) / 1000.0, static_cast<double>(gossipAll - t0) / 1000.0);
  EXPECT_LE(gossipAll - t0, 10'000);

  quorvane::node::testing::retire(newcomer);
  for (auto& g : groups) g->kill();
  boot.stop();
}
