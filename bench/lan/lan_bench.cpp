// Virtual-LAN throughput and latency against the direct link of the same two nodes.
//
// A bootnode and two nodes with -tun run in host namespaces on one segment; each node's
// output goes to a file (the packet path logs every packet). Printed: iperf3 TCP
// throughput (10 s) and its retransmissions (reordering would show as retransmissions),
// a UDP run's loss, and the median of 200 ping round trips, each over the LAN
// (10.0.0.0/24) and over the segment (198.18.1.0/24).
//
// Runs as root under `unshare --net --mount` (the end-to-end harness); not part of CI:
//   QUORVANE_BIN=build/release/src/app/quorvane build/release/bench/lan/bench_lan
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "p2p/ids/keys.h"
#include "p2p/ids/peer_id.h"
#include "util/json.h"

using namespace e2e;
using quorvane::json::Json;
namespace fs = std::filesystem;

namespace {

struct Node {
  std::string name, ip, peerId, lanIp;
  fs::path base, log;
  std::unique_ptr<Proc> proc;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Node makeNode(Net& net, const fs::path& scratch, const std::string& name, unsigned char seed, int index) {
  Node n;
  n.name = name;
  net.add_host(name);
  n.ip = net.attach(name, 1, index);
  n.base = scratch / name;
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, seed)).value();
  auto id = quorvane::p2p::PeerId::from_private_key(key);
  n.peerId = id.to_base58();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(id.bytes().data(), id.bytes().size(), d);
  n.lanIp = "10.0.0." + std::to_string(d[0] == 0 ? 1 : d[0]);
  fs::create_directories(n.base / "data");
  std::ofstream(n.base / "data" / "id.json") << quorvane::json::indented(Json{{"priv_key", key.raw_base64()}});
  fs::permissions(n.base / "data" / "id.json", fs::perms::owner_read | fs::perms::owner_write);
  n.log = scratch / (name + ".log");
  return n;
}

// Interactive mode, reading console commands appended to <base>/console.txt.
void start(Node& n, const std::vector<std::string>& extra) {
  const fs::path cmds = n.base / "console.txt";
  std::ofstream(cmds).flush();
  std::string line = "tail -n +1 -f '" + cmds.string() + "' | exec '" + quorvane_bin().string() + "' -datadir '" +
                     n.base.string() + "' -listenport 54545 -proxy 0 -i";
  for (const auto& a : extra) line += " '" + a + "'";
  line += " > '" + n.log.string() + "' 2>&1";
  n.proc = std::make_unique<Proc>(n.name, n.name, std::vector<std::string>{"sh", "-c", line},
                                  std::map<std::string, std::string>{{"QUORVANE_TEST_REACHABILITY", "1"},
                                                                     {"QUORVANE_NAT_PORT_MAPPING", "false"}});
}

bool logHas(const Node& n, const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return readAll(n.log).find(needle) != std::string::npos; }, timeout);
}

CmdResult inHost(const std::string& host, std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", host});
  return run(argv, timeout);
}

struct Iperf {
  double mbits = 0;
  long long retransmits = -1;
};

Iperf tcpRun(const Node& server, const Node& client, const std::string& ip, int port) {
  Proc srv("iperf3-s", server.name, {"iperf3", "-s", "-1", "-B", ip, "-p", std::to_string(port)});
  std::this_thread::sleep_for(500ms);
  auto r = inHost(client.name, {"iperf3", "-c", ip, "-p", std::to_string(port), "-t", "10", "-J"}, 40s);
  Iperf out;
  if (auto v = quorvane::json::parse(r.out); v && v->contains("end")) {
    const auto& end = (*v)["end"];
    out.mbits = end["sum_received"].value("bits_per_second", 0.0) / 1e6;
    out.retransmits = end["sum_sent"].value("retransmits", -1LL);
  } else {
    std::printf("iperf3 TCP over %s failed: %s\n", ip.c_str(), r.out.c_str());
  }
  return out;
}

std::string udpRun(const Node& server, const Node& client, const std::string& ip, int port) {
  Proc srv("iperf3-su", server.name, {"iperf3", "-s", "-1", "-B", ip, "-p", std::to_string(port)});
  std::this_thread::sleep_for(500ms);
  auto r = inHost(client.name,
                  {"iperf3", "-c", ip, "-p", std::to_string(port), "-u", "-b", "20M", "-l", "1200", "-t", "5", "-J"},
                  30s);
  auto v = quorvane::json::parse(r.out);
  if (!v || !v->contains("end")) return "failed: " + r.out;
  const auto& sum = (*v)["end"]["sum"];
  char buf[200];
  std::snprintf(buf, sizeof buf, "packets=%lld lost=%lld", sum.value("packets", -1LL), sum.value("lost_packets", -1LL));
  return buf;
}

double medianRtt(const Node& from, const std::string& ip) {
  auto r = inHost(from.name, {"ping", "-n", "-c", "200", "-i", "0.01", ip}, 60s);
  std::vector<double> ms;
  std::stringstream ss(r.out);
  std::string line;
  while (std::getline(ss, line))
    if (auto t = line.find("time="); t != std::string::npos) ms.push_back(std::atof(line.c_str() + t + 5));
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  std::printf("  ping %s: %zu replies\n", ip.c_str(), ms.size());
  return ms[ms.size() / 2];
}

}  // namespace

TEST(LanBench, ThroughputAndLatency) {
  Net net;
  auto scratch = scratch_dir("lan_bench");
  Node boot = makeNode(net, scratch, "boot", 0x06, 2);
  Node a = makeNode(net, scratch, "na", 0x33, 11);
  Node b = makeNode(net, scratch, "nb", 0x34, 12);
  ASSERT_NE(a.lanIp, b.lanIp);
  start(boot, {"-bnode"});
  ASSERT_TRUE(logHas(boot, "[ADMIN] Bootnode started successfully", 30s));
  const std::string bootAddr = "/ip4/" + boot.ip + "/tcp/54545/p2p/" + boot.peerId;
  start(a, {"-tun", "-bootstrap", bootAddr});
  start(b, {"-tun", "-bootstrap", bootAddr});
  // The LAN's announcements travel on direct connections: connect the two nodes.
  ASSERT_TRUE(logHas(a, "[WEB BROWSER] Web interface available", 30s));
  ASSERT_TRUE(logHas(b, "[WEB BROWSER] Web interface available", 30s));
  // A dial that failed before (B still starting, or an address learnt from the bootnode)
  // leaves the peer in the dialler's back-off for some seconds: try again after it.
  bool connected = false;
  for (int attempt = 0; attempt < 4 && !connected; ++attempt) {
    std::ofstream(a.base / "console.txt", std::ios::app) << "connectpeer /ip4/" << b.ip << "/tcp/54545/p2p/"
                                                         << b.peerId << "\n";
    connected = logHas(a, "Successfully connected to peer", 10s);
  }
  ASSERT_TRUE(connected);
  ASSERT_TRUE(logHas(a, "[TUN] Peer " + b.peerId + " announced IP", 45s));
  ASSERT_TRUE(logHas(b, "[TUN] Peer " + a.peerId + " announced IP", 45s));

  Iperf direct = tcpRun(b, a, b.ip, 5201);
  Iperf lan = tcpRun(b, a, b.lanIp, 5202);
  std::string udpLan = udpRun(b, a, b.lanIp, 5203);
  double rttDirect = medianRtt(a, b.ip);
  double rttLan = medianRtt(a, b.lanIp);

  std::printf("TCP direct: %.1f Mbit/s (retransmits %lld)\n", direct.mbits, direct.retransmits);
  std::printf("TCP LAN:    %.1f Mbit/s (retransmits %lld), %.2f %% of direct\n", lan.mbits, lan.retransmits,
              direct.mbits > 0 ? lan.mbits / direct.mbits * 100 : 0.0);
  if (lan.mbits > 0) {
    // Full-size segments carry about 1380 payload bytes in a 1420-byte packet.
    double packetsPerSecond = lan.mbits * 1e6 / 8 / 1380;
    std::printf("LAN cost per data packet: %.1f us (%.0f packets/s one way)\n", 1e6 / packetsPerSecond,
                packetsPerSecond);
  }
  std::printf("UDP LAN 20 Mbit/s, 5 s: %s\n", udpLan.c_str());
  std::printf("RTT median direct: %.3f ms, LAN: %.3f ms (%.1fx)\n", rttDirect, rttLan,
              rttDirect > 0 ? rttLan / rttDirect : 0.0);
  std::printf("node logs: %s (%zu bytes), %s (%zu bytes)\n", a.log.c_str(), fs::file_size(a.log), b.log.c_str(),
              fs::file_size(b.log));
}
