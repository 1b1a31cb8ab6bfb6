// A backup through the portal route over a generated data folder, timed against
// `zip -r -6` of the same program and folder in the same run, with the growth of the
// process's peak resident memory during the backup.
//
//   backup_bench [--mib N]    data folder of N MiB (256): a third random bytes, the rest
//                             text in files of 4 KiB to 8 MiB, in nested folders
//
// Everything stays on this machine; the archives go to the system's temporary folder.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <httplib.h>

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/file.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

void generate(const fs::path& data, std::size_t mib) {
  std::mt19937_64 rng(42);
  const std::size_t total = mib << 20;
  std::size_t written = 0;
  std::string words = "quorvane message peer room domain wallet token backup archive ";
  for (int i = 0; written < total; ++i) {
    fs::path dir = data / fmt::format("d{}", i % 7) / fmt::format("s{}", i % 3);
    fs::create_directories(dir);
    std::size_t size = std::min<std::size_t>(total - written, std::size_t(4096) << (i % 12));
    std::string body(size, '\0');
    if (i % 3 == 0) {
      for (auto& c : body) c = static_cast<char>(rng());
    } else {
      for (std::size_t j = 0; j < size; ++j) body[j] = words[(j * 7 + rng() % 3) % words.size()];
    }
    std::ofstream(dir / fmt::format("f{}.bin", i), std::ios::binary) << body;
    written += size;
  }
}

double secondsOf(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mib") mib = std::strtoul(argv[i + 1], nullptr, 10);

  fs::path root = fs::temp_directory_path() / fmt::format("quorvane-backup-bench-{}", ::getpid());
  fs::path data = root / "data";
  generate(data, mib);

  node::Node n;
  n.dataDir = data.string();
  n.settings = std::make_shared<node::SystemSettings>();
  portal::WebBrowser browser(portal::WebBrowser::ForNode(n, nullptr));
  auto server = portal::PortalServer::Listen(browser, {.port = 0});
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->Start();
  httplib::Client cli("127.0.0.1", (*server)->port());
  cli.set_read_timeout(600);

  // Reset the peak to the current resident size, so the figure is the backup's growth.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long rssBefore = statusKiB("VmHWM:");
  std::string answer;
  double ours = secondsOf([&] {
    auto r = cli.Post("/api/backup/create", "", "application/json");
    answer = r ? r->body : "no answer";
  });
  long peak = statusKiB("VmHWM:");
  auto exe = file::executable_path();
  fs::path ref = root / "reference.zip";
  double zip = secondsOf([&] {
    std::string cmd = fmt::format("cd '{}' && zip -r -6 -q '{}' '{}' data", root.string(), ref.string(), exe.string());
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "zip failed\n");
  });

  std::printf("data folder: %zu MiB, program: %.1f MiB\n", mib, fs::file_size(exe) / 1048576.0);
  std::printf("backup route: %.2f s   zip -r -6: %.2f s   ratio: %.2f\n", ours, zip, ours / zip);
  std::printf("peak memory growth during the backup: %.1f MiB\n", (peak - rssBefore) / 1024.0);
  std::printf("answer: %s", answer.c_str());
  (*server)->Stop();
  if (auto v = json::parse(answer); v && v->contains("zipPath"))
    fs::remove_all(fs::path((*v)["zipPath"].get<std::string>()).parent_path());
  fs::remove_all(root);
  return 0;
}
