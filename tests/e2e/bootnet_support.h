#pragma once
// Helpers of the bootnode-network scenarios: nodes with identities fixed in advance (so
// every peer ID is known before anything starts), started as real `quorvane` processes
// in their own host namespaces, and the test peer.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "p2p/ids/keys.h"
#include "p2p/ids/peer_id.h"
#include "util/json.h"

namespace bootnet_e2e {

using namespace e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr int kPort = 54545;

/// The first 16 characters of a peer ID, as log lines show it.
inline std::string shortId(const std::string& id) { return id.substr(0, 16); }

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline quorvane::json::Json readJson(const fs::path& p) {
  auto v = quorvane::json::parse(readFile(p));
  return v ? *v : quorvane::json::Json();
}

/// One quorvane node: its host namespace, address, identity and data folder.
struct QNode {
  std::string name;
  std::string ip;
  fs::path base;  // the -datadir; the data folder is base/data
  std::string peerId;
  bool bootnode = false;
  std::vector<std::string> extraArgs;
  std::map<std::string, std::string> extraEnv;  // added to (or replacing in) the environment
  std::unique_ptr<Proc> proc;

  fs::path data() const { return base / "data"; }
  std::string addr() const { return "/ip4/" + ip + "/tcp/" + std::to_string(kPort) + "/p2p/" + peerId; }

  /// Starts the process. `bootstrap` empty: no -bootstrap flag.
  /// `console`: interactive mode reading commands appended to base/console.txt.
  void start(const std::string& bootstrap = "", bool console = false) {
    std::vector<std::string> args{quorvane_bin().string(), "-datadir", base.string(), "-listenport",
                                  std::to_string(kPort), "-proxy", "0"};
    if (bootnode) args.push_back("-bnode");
    args.push_back(console ? "-i" : "-no-webview");
    if (!bootstrap.empty()) {
      args.push_back("-bootstrap");
      args.push_back(bootstrap);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::map<std::string, std::string> env{{"QUORVANE_TEST_REACHABILITY", "1"},
                                           {"QUORVANE_NAT_PORT_MAPPING", "false"}};
    for (const auto& [k, v] : extraEnv) env[k] = v;
    if (console) {
      auto cmds = base / "console.txt";
      writeFile(cmds, "");
      std::string line = "tail -n +1 -f " + cmds.string() + " | exec";
      for (const auto& a : args) line += " '" + a + "'";
      proc = std::make_unique<Proc>(name, name, std::vector<std::string>{"sh", "-c", line}, env);
    } else {
      proc = std::make_unique<Proc>(name, name, args, env);
    }
  }

  /// Appends one console command (console mode only).
  void command(const std::string& line) const {
    std::ofstream(base / "console.txt", std::ios::app) << line << "\n";
  }

  bool waitLine(const std::string& needle, std::chrono::milliseconds timeout = 20s) const {
    return proc && proc->wait_line(needle, timeout).has_value();
  }
  int count(const std::string& needle) const { return proc ? proc->count(needle) : 0; }
  std::string dump() const {
    std::string out;
    if (proc)
      for (const auto& l : proc->lines()) out += name + "| " + l + "\n";
    return out;
  }
};

/// A fixed identity: the seed is the byte `seedByte` repeated 32 times.
inline std::pair<std::string, std::string> identity(unsigned char seedByte) {
  std::vector<std::uint8_t> seed(32, seedByte);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  return {quorvane::p2p::PeerId::from_private_key(key).to_base58(), key.raw_base64()};
}

inline std::string seedHex(unsigned char seedByte) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    out += hex[seedByte >> 4];
    out += hex[seedByte & 15];
  }
  return out;
}

/// A node with identity `seedByte` on `segment` at index `index` (also joined to
/// `more` segments at the same index). Its data folder gets id.json in advance.
inline QNode makeQNode(Net& net, const fs::path& scratch, const std::string& name, unsigned char seedByte,
                       int segment, int index, bool bootnode = false, std::vector<int> more = {}) {
  QNode n;
  n.name = name;
  n.bootnode = bootnode;
  net.add_host(name);
  n.ip = net.attach(name, segment, index);
  for (int s : more) (void)net.attach(name, s, index);
  n.base = scratch / name;
  auto [id, priv] = identity(seedByte);
  n.peerId = id;
  quorvane::json::Json idFile = {{"priv_key", priv}};
  writeFile(n.data() / "id.json", quorvane::json::indented(idFile));
  fs::permissions(n.data() / "id.json", fs::perms::owner_read | fs::perms::owner_write);
  return n;
}

/// dnsmasq's command line for the test discovery domain: one TXT record
/// "_dnsaddr.boot.test" = "dnsaddr=<address>" per entry of `dnsaddrs`, served on
/// `listen`:`port` (a bridge address of the scenario's own network).
inline std::vector<std::string> dnsRecordArgs(const std::string& listen, int port,
                                              const std::vector<std::string>& dnsaddrs) {
  std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                "--port=" + std::to_string(port), "--listen-address=" + listen,
                                "--bind-interfaces", "--local=/test/"};
  for (const auto& a : dnsaddrs) argv.push_back("--txt-record=_dnsaddr.boot.test,dnsaddr=" + a);
  return argv;
}

/// The test peer program (QV_TESTPEER).
inline fs::path testpeerBin() {
  const char* p = std::getenv("QV_TESTPEER");
  return p ? fs::path(p) : fs::path("qv_testpeer");
}

/// Runs the test peer in `host` with `seedByte`'s identity over a script of JSON
/// commands; returns one answer per command (parsed), after it printed "done".
inline std::vector<quorvane::json::Json> runTestpeer(const std::string& host, unsigned char seedByte,
                                                     const fs::path& scratch,
                                                     const std::vector<quorvane::json::Json>& script,
                                                     std::chrono::milliseconds timeout = 60s) {
  static int runs = 0;
  auto file = scratch / ("testpeer-" + std::to_string(++runs) + ".jsonl");
  std::string text;
  for (const auto& c : script) text += quorvane::json::compact(c) + "\n";
  writeFile(file, text);
  Proc p("testpeer", host, {testpeerBin().string(), "--seed", seedHex(seedByte), "--script", file.string()});
  EXPECT_TRUE(p.wait_line("done", timeout)) << "test peer did not finish";
  std::vector<quorvane::json::Json> out;
  for (const auto& l : p.lines()) {
    if (l.empty() || l[0] != '{') continue;
    if (auto v = quorvane::json::parse(l)) out.push_back(*v);
  }
  return out;
}

/// The file's permission bits.
inline unsigned mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

/// A process's thread count and resident memory, from /proc/<pid>/status.
struct Figures {
  long threads = 0;
  long rssKiB = 0;
  long anonKiB = 0;  // the anonymous part of the resident set: what the process allocated
};

inline Figures figuresOf(int pid) {
  Figures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> f.threads;
    else if (key == "VmRSS:") in >> f.rssKiB;
    else if (key == "RssAnon:") in >> f.anonKiB;
    std::string rest;
    std::getline(in, rest);
  }
  return f;
}

}  // namespace bootnet_e2e
