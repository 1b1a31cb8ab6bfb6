// Start-up time of the program: from the moment the process is started to the first
// 200 answer of /api/nodeinfo, with no outside services and no bootstrap. Two cases: a
// first start (new data folder, the identity is created) and a restart on an existing
// folder. Usage: startup_bench [runs]   (default 20 per case)

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "program.h"

using namespace quorvane::testing;

namespace {

double startOnce(const fs::path& work, const fs::path& base, int run) {
  int port = freePort();
  ProgramOptions o;
  o.args = {"-datadir", base.string(), "-listenport", "0", "-no-webview"};
  auto t0 = std::chrono::steady_clock::now();
  Program p(work, fmt::format("Bench{}-{}", ::getpid(), run), port, o);
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  for (;;) {
    auto r = c.Get("/api/nodeinfo");
    if (r && r->status == 200) break;
    if (!p.running() || std::chrono::steady_clock::now() - t0 > 30s) return -1;
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%-18s runs=%zu  min=%.1f ms  median=%.1f ms  mean=%.1f ms  max=%.1f ms\n", name, ms.size(), ms.front(),
              ms[ms.size() / 2], mean, ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  auto work = tempDir("startup-bench");
  std::vector<double> first, again;
  for (int i = 0; i < runs; ++i) {
    auto base = work / fmt::format("node{}", i);
    double a = startOnce(work, base, 2 * i);
    double b = startOnce(work, base, 2 * i + 1);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "start-up failed; see %s\n", work.c_str());
      return 1;
    }
    first.push_back(a);
    again.push_back(b);
  }
  report("first start", first);
  report("restart", again);
  fs::remove_all(work);
  return 0;
}
