// File-transfer benchmark over real nodes in the end-to-end harness's namespaces: a
// bootnode on segments 1 and 2, A and B on segment 1, C on segment 2.
//
// (1) A 100 MiB file A->B direct and C->A relayed through /api/file/send, timed from the
//     upload's start to the answer, beside the same bytes over one plain bridge stream
//     between A's and B's namespaces (the test peer's blast into its sink). The three run
//     in turn, QV_BENCH_RUNS times; the medians are compared.
// (2) The relaying bootnode's peak RSS (VmHWM, reset before each run) over its resident
//     size before, for 100 MiB and 300 MiB; and each end's peak while it sends or receives.
// Needs root. Figures, not pass/fail.
//
// The nodes' data folders are in memory (/dev/shm, unless TMPDIR says otherwise): both
// ends write every file they send or receive, and on a disk past its writeback threshold
// those writes, not the transfer, set the pace (runs here went from 0.3 s to 1 s each).
//
// The route's time includes the upload into the portal and parsing its form, measured
// on its own beside.
//
// Usage: [QV_BENCH_MIB=100] [QV_BENCH_BIG_MIB=300] [QV_BENCH_RUNS=5] bench_files

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

int mib = 100;
int bigMib = 300;
int runs = 5;

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

// Resident and peak resident size of a process, in MiB.
double statusMiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atof(line.c_str() + key.size() + 1) / 1024.0;
  return -1;
}
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

fs::path payload(const fs::path& scratch, int sizeMiB) {
  const fs::path p = scratch / ("payload-" + std::to_string(sizeMiB));
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(sizeMiB);
  std::vector<std::uint64_t> block(1 << 17);
  for (int i = 0; i < sizeMiB; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  return p;
}

// Seconds from the upload's start to the route's answer, or -1 when it failed (or, with
// `expectFailure`, when it succeeded).
double upload(const QNode& from, const std::string& to, const fs::path& file, bool expectFailure = false) {
  const auto start = std::chrono::steady_clock::now();
  auto r = e2e::run({"ip", "netns", "exec", from.name, "curl", "-s", "-m", "300", "-F", "peer_id=" + to, "-F",
                     "file=@" + file.string() + ";filename=" + file.filename().string(),
                     "http://127.0.0.1:8080/api/file/send"},
                    310s);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if ((r.out.find("\"success\":true") == std::string::npos) != expectFailure) {
    std::printf("upload failed: %s\n", r.out.c_str());
    return -1;
  }
  return s;
}

}  // namespace

TEST(FilesBench, ThroughputAndRelayMemory) {
  std::error_code ec;
  if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
  Net net;
  auto scratch = scratch_dir("bench_files");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x62, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x63, 2, 13);
  for (auto* n : {&a, &b, &c}) giveName(*n, n->name);
  const std::string bootOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  for (auto* n : {&a, &b, &c}) n->start(n == &c ? bootOnSegment2 : boot.addr());
  for (auto* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("Portal running at", 30s)) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n->dump();
  }
  const fs::path file = payload(scratch, mib);
  const fs::path big = payload(scratch, bigMib);
  const fs::path warm = payload(scratch, 1);
  ASSERT_GT(upload(a, b.peerId, warm), 0) << a.dump();
  ASSERT_GT(upload(c, a.peerId, warm), 0) << c.dump();
  // The plain stream: the test peer's sink in B's namespace, its blaster in A's.
  const auto [sinkId, sinkKey] = identity(0x7a);
  (void)sinkKey;
  e2e::Proc sink("sink", "nb",
                 {testpeerBin().string(), "--seed", seedHex(0x7a), "--listen", "/ip4/0.0.0.0/tcp/4600", "--sink",
                  "/qv/bench-sink/1.0.0", "--stay"});
  ASSERT_TRUE(sink.wait_line("ready"));
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  auto plainRun = [&] {
    auto out = runTestpeer("na", 0x7b, scratch,
                           {Json{{"op", "connect"}, {"addr", "/ip4/" + b.ip + "/tcp/4600/p2p/" + sinkId}},
                            Json{{"op", "blast"}, {"peer", sinkId}, {"protocol", "/qv/bench-sink/1.0.0"}, {"bytes", bytes}}},
                           120s);
    return out.size() == 2 ? out[1].value("ms", 0.0) / 1000.0 : -1.0;
  };

  // The portal's share: the same upload to a peer ID that does not parse is answered once
  // the whole form is read.
  const double formOnly = upload(a, "not-a-peer", file, /*expectFailure=*/true);

  auto relayRun = [&](const fs::path& f, double* rise, double* cPeak, double* aRecv) {
    const double before = statusMiB(boot.proc->pid(), "VmRSS");
    resetPeak(boot.proc->pid());
    resetPeak(c.proc->pid());
    resetPeak(a.proc->pid());
    const double s = upload(c, a.peerId, f);
    *rise = std::max(*rise, statusMiB(boot.proc->pid(), "VmHWM") - before);
    *cPeak = std::max(*cPeak, statusMiB(c.proc->pid(), "VmHWM"));
    *aRecv = std::max(*aRecv, statusMiB(a.proc->pid(), "VmHWM"));
    return s;
  };

  // One sample of each is at the mercy of a stall elsewhere on the machine: the three run
  // in turn, `runs` times, and the medians are compared.
  std::vector<double> plains, directs, relays;
  double aPeak = 0, bPeak = 0, rise = 0, cPeak = 0, aRecv = 0;
  for (int round = 0; round < runs; ++round) {
    plains.push_back(plainRun());
    resetPeak(a.proc->pid());
    resetPeak(b.proc->pid());
    directs.push_back(upload(a, b.peerId, file));
    aPeak = std::max(aPeak, statusMiB(a.proc->pid(), "VmHWM"));
    bPeak = std::max(bPeak, statusMiB(b.proc->pid(), "VmHWM"));
    relays.push_back(relayRun(file, &rise, &cPeak, &aRecv));
  }
  sink.stop();
  double riseBig = 0, cPeakBig = 0, aRecvBig = 0;
  const double relayedBig = relayRun(big, &riseBig, &cPeakBig, &aRecvBig);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1.0 : v[v.size() / 2];
  };
  auto listed = [](const std::vector<double>& v) {
    std::string text;
    for (double s : v) text += (text.empty() ? "" : " ") + fmt::format("{:.2f}", s);
    return text;
  };
  const double plain = median(plains), direct = median(directs), relayed = median(relays);
  std::printf("%d rounds; seconds per round: plain [%s], direct [%s], relayed [%s]\n", runs, listed(plains).c_str(),
              listed(directs).c_str(), listed(relays).c_str());
  auto rate = [&](double s, int m) { return s > 0 ? m / s : 0.0; };
  std::printf("plain bridge stream A->B, %d MiB: %.2f s, %.1f MiB/s\n", mib, plain, rate(plain, mib));
  std::printf("/api/file/send A to an invalid peer (upload and form parsing only), %d MiB: %.2f s\n", mib, formOnly);
  std::printf("/api/file/send A->B direct, %d MiB: %.2f s, %.1f MiB/s (%.2fx plain); peak RSS A %.0f MiB, B %.0f MiB\n",
              mib, direct, rate(direct, mib), rate(direct, mib) / rate(plain, mib), aPeak, bPeak);
  std::printf("/api/file/send C->A relayed, %d MiB: %.2f s, %.1f MiB/s (%.2fx plain); bootnode peak rise %.1f MiB; "
              "peak RSS C %.0f MiB, A %.0f MiB\n",
              mib, relayed, rate(relayed, mib), rate(relayed, mib) / rate(plain, mib), rise, cPeak, aRecv);
  std::printf("/api/file/send C->A relayed, %d MiB: %.2f s, %.1f MiB/s; bootnode peak rise %.1f MiB; peak RSS C %.0f "
              "MiB, A %.0f MiB\n",
              bigMib, relayedBig, rate(relayedBig, bigMib), riseBig, cPeakBig, aRecvBig);
}

namespace {
// Sizes from the environment, so the harness's own main keeps the command line.
struct Args {
  Args() {
    if (const char* m = std::getenv("QV_BENCH_MIB")) mib = std::atoi(m);
    if (const char* m = std::getenv("QV_BENCH_BIG_MIB")) bigMib = std::atoi(m);
    if (const char* m = std::getenv("QV_BENCH_RUNS")) runs = std::max(1, std::atoi(m));
  }
} args;
}  // namespace
