// Room fan-out through one bootnode, against GossipSub.
//
// The bootnode is the real `quorvane -bnode` process in a host namespace of its own. The
// members are node records with their own libp2p hosts and data folders, running the
// program's own broadcast handler and history (so every copy is decoded, checked,
// filtered and recorded, publictalk.json included). The bootnode's resource manager
// admits 8 connections per source address, so members run in groups of 8, each group a
// process of this binary in a host namespace of its own. Members register with a raw
// registry "join" and do not subscribe, so only the fan-out reaches them.
//
// Figures, for N = 10, 50, 100 members (QV_BENCH_SIZES to change): the time from the
// relay write to the last member's recording (p50, p95 over 100 messages), the
// bootnode's CPU time per message, its thread count before and after; then, as a
// reference in the same run, the time until every member subscribed to one topic has
// the same payload over GossipSub.
//
// Runs as root under `unshare --net --mount` (the end-to-end harness); not part of CI:
//   QUORVANE_BIN=build/release/src/app/quorvane build/release/bench/rooms/bench_rooms
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "node/messaging/rooms.h"
#include "p2p/pubsub.h"
#include "test_nodes.h"
#include "util/task_group.h"

using namespace std::chrono_literals;
using namespace quorvane;
using namespace quorvane::node;

namespace {

constexpr int kGroupSize = 8;
constexpr int kPort = 54545;
constexpr int kMessages = 100;
const std::string kRoom = "bench";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

long long nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

p2p::Ed25519PrivateKey keyOf(int i) {
  std::vector<std::uint8_t> seed(32, 0x7E);
  seed[30] = static_cast<std::uint8_t>(i >> 8);
  seed[31] = static_cast<std::uint8_t>(i & 0xff);
  return p2p::Ed25519PrivateKey::from_seed(seed).value();
}
std::string idOf(int i) { return p2p::PeerId::from_private_key(keyOf(i)).to_base58(); }

// CPU seconds (user + system) and thread count of a process, from /proc.
struct Sample {
  double cpu = 0;
  int threads = 0;
};
Sample sampleOf(int pid) {
  Sample s;
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  if (auto paren = stat.rfind(')'); paren != std::string::npos) {
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    std::sscanf(stat.c_str() + paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    s.cpu = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::atoi(line.c_str() + 8);
  }
  return s;
}

std::vector<p2p::Multiaddr> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : texts) {
    if (auto ma = p2p::Multiaddr::parse(a)) out.push_back(*ma);
  }
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// Arrivals of one group: message index -> members that have it and the latest time.
class Arrivals {
 public:
  Arrivals(const char* kind, int members) : kind_(kind), members_(members) {}
  void note(const std::string& text) {
    if (!text.starts_with("m")) return;
    const int index = std::atoi(text.c_str() + 1);
    const long long t = nowUs();
    std::lock_guard lock(mu_);
    auto& [count, last] = seen_[index];
    last = std::max(last, t);
    if (++count == members_) {
      std::printf("got %s %d %lld\n", kind_, index, last);
      std::fflush(stdout);
    }
  }

 private:
  const char* kind_;
  const int members_;
  std::mutex mu_;
  std::map<int, std::pair<int, long long>> seen_;
};

}  // namespace

// One group of members, run by the benchmark below in a host namespace of its own:
// QV_BENCH_GROUP=<first index>:<count>:<own address>:<bootnode address>. Prints "ready"
// once every member is registered and subscribed, then "got relay|gossip <i> <us>" when
// every member of the group has message i.
TEST(RoomsFanoutGroup, Run) {
  const std::string spec = env("QV_BENCH_GROUP");
  if (spec.empty()) GTEST_SKIP() << "run by RoomsFanout";
  // The bootnode address holds no ':' of its own (IPv4), so the fields split plainly.
  std::vector<std::string> field;
  for (std::size_t at = 0, colon; field.size() < 3 && (colon = spec.find(':', at)) != std::string::npos; at = colon + 1)
    field.push_back(spec.substr(at, colon - at));
  ASSERT_EQ(field.size(), 3u) << spec;
  const int firstIndex = std::stoi(field[0]);
  const int n = std::stoi(field[1]);
  const std::string ip = field[2];
  auto bootMa = p2p::Multiaddr::parse(spec.substr(field[0].size() + field[1].size() + ip.size() + 3)).value();
  auto bootId = *bootMa.peer_id();
  Arrivals relay("relay", n), gossip("gossip", n);
  std::vector<std::shared_ptr<Node>> members;
  std::vector<std::shared_ptr<p2p::Topic>> topics;
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<p2p::Subscription>> subs;
  for (int i = firstIndex; i < firstIndex + n; ++i) {
    auto opts = node::testing::loopbackOptions();
    opts.identity = keyOf(i);
    opts.listen_addrs = {p2p::Multiaddr::parse("/ip4/" + ip + "/tcp/0").value()};
    auto m = node::testing::makeNode("member-" + std::to_string(i), false, true, std::move(opts));
    m->tasks = std::make_shared<TaskGroup>(m->ctx, TaskGroup::Options{.name = "member"});
    m->BootnodePeerIDs = {bootId.to_base58()};
    std::weak_ptr<Node> weak = m;
    (void)m->host->set_json_handler(proto::kRoomBroadcast, [weak, &relay](p2p::JsonRequest req) {
      auto node = weak.lock();
      if (!node) return std::optional<std::string>();
      auto msg = decodeRoomRelayMessage(req.message);
      auto answer = node->handleRoomBroadcast(std::move(req));
      if (msg) relay.note(msg->Message);
      return answer;
    });
    auto ctx = Context::background().with_timeout(20s);
    if (auto st = m->host->connect(ctx, bootId, {bootMa.without_peer()}); !st) {
      std::printf("join-error %s\n", st.error().message().c_str());
    }
    std::vector<std::string> addrs;
    for (const auto& a : m->host->addrs()) addrs.push_back(a.to_string());
    auto reply = m->host->request(ctx, bootId, {proto::kRoomReg}, encodeRoomRegistryRequest("join", kRoom, "", addrs));
    if (!reply) std::printf("join-error %s\n", reply.error().error.message().c_str());
    // For the reference, every member also connects to the members registered before it
    // (the join answer lists them), so the topic's mesh can form among the members.
    std::vector<RoomPeerInfo> earlier;
    if (reply) {
      if (auto resp = decodeRoomRegistryResponse(*reply)) earlier = std::move(resp->Peers);
    }
    // The reference: the same members on one topic, meshed with their group and the sender.
    auto ps = p2p::PubSub::create(*m->host).value();
    m->ps = std::shared_ptr<p2p::PubSub>(std::move(ps));
    auto topic = std::make_shared<p2p::Topic>(m->ps->join(roomTopic("bench-gossip")).value());
    auto sub = std::make_shared<p2p::Subscription>(topic->subscribe().value());
    topics.push_back(topic);
    subs.push_back(sub);
    readers.emplace_back([m, sub, &gossip] {
      for (;;) {
        auto msg = sub->next(Context::background());
        if (!msg) {
          if (msg.error().contains("cancelled")) return;
          continue;
        }
        auto decoded = decodeRoomTopicMessage(msg->data);
        if (!decoded || decoded->From != msg->from.to_base58()) continue;
        if (m->isRoomMsgSeen("bench-gossip", decoded->From, decoded->Text)) continue;
        m->recordRoomMessage("bench-gossip", decoded->From, decoded->Nick, decoded->Text);
        gossip.note(decoded->Text);
      }
    });
    for (const auto& p : earlier) {
      if (auto id = p2p::PeerId::parse(p.Peer)) (void)m->host->connect(ctx, *id, parseAddrs(p.Addrs));
    }
    members.push_back(m);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(RoomsFanout, BootnodeFanOutAgainstGossipSub) {
  if (!std::string(env("QV_BENCH_GROUP")).empty()) GTEST_SKIP();
  std::vector<int> sizes = {10, 50, 100};
  if (std::string s = env("QV_BENCH_SIZES"); !s.empty()) {
    sizes.clear();
    std::istringstream in(s);
    for (std::string v; std::getline(in, v, ',');) sizes.push_back(std::stoi(v));
  }
  for (int members : sizes) {
    e2e::Net net;
    auto scratch = e2e::scratch_dir("bench_rooms_" + std::to_string(members));
    net.add_host("boot");
    const std::string bootIp = net.attach("boot", 1, 2);
    const std::string bootId = idOf(0);
    const std::string bootAddr = "/ip4/" + bootIp + "/tcp/" + std::to_string(kPort) + "/p2p/" + bootId;
    auto data = scratch / "boot" / "data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "id.json") << json::indented(json::Json{{"priv_key", keyOf(0).raw_base64()}});
    const std::map<std::string, std::string> nodeEnv{{"QUORVANE_TEST_REACHABILITY", "1"},
                                                     {"QUORVANE_NAT_PORT_MAPPING", "false"}};
    e2e::Proc boot("boot", "boot",
                   {e2e::quorvane_bin().string(), "-bnode", "-datadir", (scratch / "boot").string(), "-listenport",
                    std::to_string(kPort)},
                   nodeEnv);
    ASSERT_TRUE(boot.wait_line("[ADMIN] Bootnode started successfully", 30s));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::unique_ptr<e2e::Proc>> groups;
    for (int g = 0, first = 1; first <= members; ++g, first += kGroupSize) {
      const std::string host = "grp" + std::to_string(g);
      net.add_host(host);
      const std::string ip = net.attach(host, 1, 100 + g);
      const int count = std::min(kGroupSize, members - first + 1);
      auto groupEnv = nodeEnv;
      groupEnv["QV_BENCH_GROUP"] = std::to_string(first) + ":" + std::to_string(count) + ":" + ip + ":" + bootAddr;
      groups.push_back(std::make_unique<e2e::Proc>(
          host, host, std::vector<std::string>{self, "--gtest_filter=RoomsFanoutGroup.*"}, groupEnv));
    }
    for (auto& g : groups) ASSERT_TRUE(g->wait_line("ready", 120s)) << g->name();
    for (auto& g : groups) EXPECT_EQ(g->count("join-error"), 0) << g->name();
    ASSERT_TRUE(boot.wait_line("[ROOM REGISTRY] Room bench now has " + std::to_string(members) + " peers", 30s));

    // The sender: a node record in the scenario's own namespace, connected to the bootnode
    // and (for the reference) to every member.
    auto opts = node::testing::loopbackOptions();
    opts.identity = keyOf(9999);
    opts.listen_addrs = {p2p::Multiaddr::parse("/ip4/198.18.1.1/tcp/0").value()};
    auto sender = node::testing::makeNode("sender", false, true, std::move(opts));
    auto bootMa = p2p::Multiaddr::parse(bootAddr).value();
    ASSERT_TRUE(sender->host->connect(Context::background().with_timeout(10s), *bootMa.peer_id(), {bootMa.without_peer()}));
    std::this_thread::sleep_for(6s);  // the first registry gossip ticks pass before measuring
    const Sample idleStart = sampleOf(boot.pid());
    std::this_thread::sleep_for(5s);
    const Sample idleEnd = sampleOf(boot.pid());
    const double idleCpuPerSecond = (idleEnd.cpu - idleStart.cpu) / 5.0;

    auto lastOf = [&](const std::string& kind, int i) {
      long long last = 0;
      for (auto& g : groups) {
        auto line = g->wait_line("got " + kind + " " + std::to_string(i) + " ", 10s);
        if (!line) return -1LL;
        last = std::max(last, std::atoll(line->c_str() + line->rfind(' ') + 1));
      }
      return last;
    };

    // Relay: one message at a time, each until every member has recorded it.
    std::printf("N=%d relay phase: bootnode pid %d\n", members, boot.pid());
    std::fflush(stdout);
    std::vector<double> relayMs;
    const Sample before = sampleOf(boot.pid());
    auto relayStart = e2e::Clock::now();
    for (int i = 0; i < kMessages; ++i) {
      const std::string payload =
          encodeRoomRelayMessage(RoomRelayMessage{kRoom, sender->PeerID(), "bench", "m" + std::to_string(i)});
      const long long t0 = nowUs();
      auto ack = sender->host->request(Context::background().with_timeout(10s), *bootMa.peer_id(), {proto::kRoomMsg}, payload);
      ASSERT_TRUE(ack) << ack.error().error.message();
      const long long last = lastOf("relay", i);
      ASSERT_GT(last, 0) << "message " << i << " did not reach every member";
      relayMs.push_back(static_cast<double>(last - t0) / 1000.0);
    }
    const double relaySeconds = std::chrono::duration<double>(e2e::Clock::now() - relayStart).count();
    const Sample after = sampleOf(boot.pid());
    const double cpuPerMessageMs =
        ((after.cpu - before.cpu) - idleCpuPerSecond * relaySeconds) * 1000.0 / kMessages;
    std::this_thread::sleep_for(35s);  // fan-out tasks end and idle workers retire (30 s)
    const Sample settled = sampleOf(boot.pid());

    // Reference: the same members over GossipSub.
    sender->ps = std::shared_ptr<p2p::PubSub>(p2p::PubSub::create(*sender->host).value());
    auto topic = sender->ps->join(roomTopic("bench-gossip")).value();
    // The members' addresses come from the registry: a join answer lists every member.
    auto joinReply = sender->host->request(Context::background().with_timeout(10s), *bootMa.peer_id(), {proto::kRoomReg},
                                           encodeRoomRegistryRequest("join", kRoom, "", {}));
    ASSERT_TRUE(joinReply);
    auto listed = decodeRoomRegistryResponse(*joinReply);
    ASSERT_TRUE(listed);
    for (const auto& p : listed->Peers) {
      (void)sender->host->connect(Context::background().with_timeout(10s), p2p::PeerId::parse(p.Peer).value(),
                                  parseAddrs(p.Addrs));
    }
    e2e::eventually([&] { return topic.peers().size() >= static_cast<std::size_t>(std::min(members, 6)); }, 20s);
    std::this_thread::sleep_for(3s);  // the mesh settles over a few heartbeats
    std::vector<double> gossipMs;
    for (int i = 0; i < kMessages; ++i) {
      const std::string payload = encodeRoomTopicMessage(Message{kRoom, "bench", "m" + std::to_string(i), sender->PeerID()});
      const long long t0 = nowUs();
      ASSERT_TRUE(topic.publish(Context::background().with_timeout(10s), payload));
      const long long last = lastOf("gossip", i);
      if (last < 0) break;
      gossipMs.push_back(static_cast<double>(last - t0) / 1000.0);
    }

    std::printf("N=%d relay: p50 %.2f ms, p95 %.2f ms to the last member's recording; bootnode CPU %.3f ms per "
                "message (idle %.3f ms/s subtracted); bootnode threads %d before, %d right after, %d settled\n",
                members, percentile(relayMs, 0.5), percentile(relayMs, 0.95), cpuPerMessageMs, idleCpuPerSecond * 1000,
                before.threads, after.threads, settled.threads);
    std::printf("N=%d gossipsub reference: p50 %.2f ms, p95 %.2f ms (%zu of %d messages reached every member)\n",
                members, percentile(gossipMs, 0.5), percentile(gossipMs, 0.95), gossipMs.size(), kMessages);
    std::fflush(stdout);

    node::testing::retire(sender);
    for (auto& g : groups) g->kill();
    boot.stop();
  }
}
