// Self-update and restart of a node running from a copy of the program, against a local
// HTTPS update server whose certificate is made here and trusted through the CA setting,
// with a manifest signed by a test key.
//
// First an altered download: the restart deletes it and starts the same program again.
// Then a good one: the restart keeps the old program as ".bak", swaps the served one in
// (a script that records its arguments), and only then writes version.json.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../unit/node_base/test_servers.h"
#include "harness.h"
#include "p2p/ids/encoding.h"
#include "p2p/ids/keys.h"
#include "util/json.h"

using namespace e2e;
namespace fs = std::filesystem;
namespace json = quorvane::json;

namespace {

// Whole file in one read (the program copies are hundreds of MiB).
std::string readFile(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return "<missing>";
  std::string out(size, '\0');
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return "<missing>";
  out.resize(std::fread(out.data(), 1, size, f));
  std::fclose(f);
  return out;
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return quorvane::p2p::encoding::hex_encode(std::span<const std::uint8_t>(d, len));
}

// Processes whose group is `pgid` (the restarted program stays in its parent's group).
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && ::getpgid(pid) == pgid) out.push_back(pid);
  }
  return out;
}

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::vector<std::string> out;
  for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
  return out;
}

bool portalUp() { return http("", "GET", "http://127.0.0.1:8080/api/nodeinfo").status == 200; }

}  // namespace

TEST(UiUpdate, AlteredDownloadIsDroppedGoodOneIsSwappedInAndRestartKeepsArguments) {
  Net net;  // loopback up in the scenario's own namespace, where the node runs
  auto scratch = scratch_dir("ui_update");
  auto app = scratch / "app";
  fs::create_directories(app / "data");
  fs::path exe = app / "quorvane";
  fs::copy_file(quorvane_bin(), exe);
  fs::permissions(exe, fs::perms(0755));
  const std::string original = readFile(exe);

  // The served program: records its arguments and ends.
  fs::path argsFile = scratch / "args.txt";
  std::string script = "#!/bin/sh\necho \"$@\" > " + argsFile.string() + "\n";
  auto key = *quorvane::p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 5));
  std::string digest = sha256Hex(script);
  std::string message = "1.0.0.2\n" + digest;
  auto sig = *quorvane::p2p::ed25519_sign(
      key.seed(), std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  std::string manifest = fmt::format(R"({{"version":"1.0.0.2","sha256":"{}","signature":"{}","releaseNotes":"fixes"}})",
                                     digest, quorvane::p2p::encoding::base64_encode(sig));

  auto cert = quorvane::node::testing::makeSelfSignedCert(scratch);
  quorvane::node::testing::HttpsFake server(cert, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/apps/version.json") return res.set_content(manifest, "application/json");
    if (req.path == "/apps/quorvane.exe") return res.set_content(script, "application/octet-stream");
    res.status = 404;
  });

  std::map<std::string, std::string> env{
      {"QUORVANE_UPDATE_SERVER", "https://" + server.hostPort()},
      {"QUORVANE_CA_FILE", cert.certFile.string()},
      {"QUORVANE_UPDATE_PUBLIC_KEY", quorvane::p2p::encoding::base64_encode(key.public_key())},
      {"QUORVANE_NAT_PORT_MAPPING", "false"},
      {"QUORVANE_DISCOVERY_DOMAIN", ""}};
  const std::vector<std::string> flags = {"-datadir", app.string(), "-no-webview", "-proxy", "0", "-listenport", "6000",
                                          "-tun", "-tun=false", "-skip-tun", "--tun"};
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  auto t0 = Clock::now();
  auto mark = [&](const char* what) {
    std::cout << what << " after " << std::chrono::duration<double>(Clock::now() - t0).count() << " s\n";
  };
  Proc node("node", "", argv, env);
  ASSERT_TRUE(eventually(portalUp, 30s)) << "portal never came up";
  mark("portal up");
  const fs::path versionFile = app / "data" / "version.json";
  const std::string initialVersion = readFile(versionFile);
  EXPECT_NE(initialVersion.find("1.0.0.1"), std::string::npos);

  auto check = json::parse(http("", "GET", "http://127.0.0.1:8080/api/updates/check").body);
  ASSERT_TRUE(check);
  EXPECT_EQ((*check)["updateAvailable"], true) << *check;
  EXPECT_EQ((*check)["releaseNotes"], "fixes");

  // An altered download: deleted at the restart, the same program starts again.
  auto dl = http("", "POST", "http://127.0.0.1:8080/api/updates/download");
  ASSERT_EQ(dl.body, "{\"success\":true}\n");
  EXPECT_EQ(json::parse(http("", "GET", "http://127.0.0.1:8080/api/updates/progress").body).value()["percent"], 100);
  ASSERT_EQ(readFile(exe.string() + ".new"), script);
  EXPECT_EQ(readFile(versionFile), initialVersion);
  mark("first download");
  writeFile(exe.string() + ".new", script + "echo tampered\n");
  ASSERT_EQ(http("", "POST", "http://127.0.0.1:8080/api/restart").body, "{\"success\":true}\n");
  mark("restart asked");
  auto firstExit = node.wait_exit(20s);
  mark("old exited");
  ASSERT_TRUE(firstExit) << "old process did not exit";
  EXPECT_EQ(*firstExit, 0);
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_EQ(readFile(exe), original);
  EXPECT_EQ(readFile(versionFile), initialVersion);
  ASSERT_TRUE(node.wait_line("Discarding the downloaded program", 5s));
  mark("first restart");

  // The same program came back with the switch dropped from its arguments.
  std::vector<pid_t> restarted;
  ASSERT_TRUE(eventually(
      [&] {
        restarted = groupMembers(node.pid());
        return !restarted.empty() && portalUp();
      },
      40s));
  std::vector<std::string> want{exe.string(), "-datadir", app.string(), "-no-webview", "-proxy", "0",
                                "-listenport", "6000", "-skip-tun"};
  bool found = false;
  for (pid_t p : restarted) found = found || cmdline(p) == want;
  EXPECT_TRUE(found) << "no restarted process with the expected arguments";
  mark("restarted portal up");

  // A good download with the virtual LAN switched on: swapped in, ".bak" holds the old
  // program, version.json becomes the manifest only now.
  writeFile(app / "data" / "settings.json", R"({"tunEnabled": true})");
  ASSERT_EQ(http("", "POST", "http://127.0.0.1:8080/api/updates/download").body, "{\"success\":true}\n");
  EXPECT_EQ(readFile(versionFile), initialVersion);
  ASSERT_EQ(http("", "POST", "http://127.0.0.1:8080/api/restart").body, "{\"success\":true}\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(argsFile); }, 20s)) << "the new program never ran";
  mark("swapped program ran");
  EXPECT_EQ(readFile(argsFile), "-datadir " + app.string() + " -no-webview -proxy 0 -listenport 6000 -skip-tun -tun\n");
  EXPECT_EQ(readFile(exe.string() + ".bak"), original);
  EXPECT_EQ(readFile(exe), script);
  EXPECT_EQ(readFile(versionFile), manifest);
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));

  // Nothing of the scenario is left running.
  EXPECT_TRUE(eventually([&] { return groupMembers(node.pid()).empty(); }, 10s));
  for (pid_t p : groupMembers(node.pid())) ::kill(p, SIGKILL);
}
