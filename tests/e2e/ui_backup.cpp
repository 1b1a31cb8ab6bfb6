// Backups of a running node whose temporary folder is a small tmpfs in the scenario's
// mount namespace: a good archive (entry order, archive tests clean, download equals the
// file), then a backup that runs out of space: it fails, leaves no partial file, and the
// last archive still downloads.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "harness.h"
#include "util/json.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = quorvane::json;

namespace {

const std::string kPortal = "http://127.0.0.1:8080";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(UiBackup, GoodArchiveThenOutOfSpaceKeepsTheLastOne) {
  Net net;
  auto scratch = scratch_dir("ui_backup");
  auto tmp = scratch / "tmp";
  fs::create_directories(tmp);
  must({"mount", "-t", "tmpfs", "-o", "size=512m", "tmpfs", tmp.string()});
  auto base = scratch / "node";
  writeFile(base / "data" / "dm" / "a.json", "[]");
  fs::create_directories(base / "data" / "empty");

  Proc node("node", "",
            {quorvane_bin().string(), "-datadir", base.string(), "-no-webview", "-proxy", "0", "-listenport", "6001"},
            {{"TMPDIR", tmp.string()}, {"QUORVANE_NAT_PORT_MAPPING", "false"}});
  ASSERT_TRUE(eventually([&] { return http("", "GET", kPortal + "/api/nodeinfo").status == 200; }, 30s));

  auto none = http("", "GET", kPortal + "/api/backup/download");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "No backup available. Create a backup first.\n");

  auto made = json::parse(http("", "POST", kPortal + "/api/backup/create", "", "application/json", std::chrono::seconds(120)).body);
  ASSERT_TRUE(made && (*made)["success"] == true) << (made ? json::compact(*made) : "no answer");
  fs::path zipPath = (*made)["zipPath"].get<std::string>();
  EXPECT_TRUE(zipPath.string().starts_with(tmp.string()));
  // The program, then the data folder depth first in name order (the node adds its own
  // stores beside the ones made here).
  std::string names = must({"unzip", "-Z1", zipPath.string()});
  EXPECT_TRUE(names.starts_with("quorvane\ndata/dm/\ndata/dm/a.json\ndata/empty/\n")) << names;
  EXPECT_NE(names.find("\ndata/id.json\n"), std::string::npos) << names;
  EXPECT_EQ(run({"unzip", "-tq", zipPath.string()}, 120s).status, 0);
  const std::string good = readFile(zipPath);

  auto dl = run({"curl", "-s", "-o", (scratch / "dl.zip").string(), "-w", "%{http_code}", kPortal + "/api/backup/download"},
                120s);
  EXPECT_EQ(dl.out, "200");
  EXPECT_TRUE(readFile(scratch / "dl.zip") == good);

  // Shrink the folder to what it holds plus a little, then add data that cannot fit.
  struct stat st{};
  ASSERT_EQ(::stat(zipPath.c_str(), &st), 0);
  auto used = fs::file_size(zipPath);
  must({"mount", "-o", "remount,size=" + std::to_string(used + (4 << 20)), tmp.string()});
  std::string noise(16 << 20, '\0');
  std::mt19937_64 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  writeFile(base / "data" / "noise.bin", noise);

  auto failed = json::parse(http("", "POST", kPortal + "/api/backup/create", "", "application/json", std::chrono::seconds(120)).body);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["success"], false) << json::compact(*failed);
  EXPECT_EQ(filesIn(zipPath.parent_path()), (std::vector<std::string>{zipPath.filename().string()}));
  EXPECT_TRUE(readFile(zipPath) == good);
  dl = run({"curl", "-s", "-o", (scratch / "dl2.zip").string(), "-w", "%{http_code}", kPortal + "/api/backup/download"},
           120s);
  EXPECT_EQ(dl.out, "200");
  EXPECT_TRUE(readFile(scratch / "dl2.zip") == good);

  node.stop();
  must({"umount", tmp.string()});
}
