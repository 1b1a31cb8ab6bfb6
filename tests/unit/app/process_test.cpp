// The program as a user or a script starts it: flags, data folder, modes, the
// single-instance guard and the portal port.

#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "program.h"
#include "util/json.h"

namespace quorvane::testing {
namespace {

struct Answer {
  int status = 0;
  std::string body;
};

Answer get(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body};
}

bool waitPortal(int port, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (get(port, "/api/nodeinfo").status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = tempDir("work");
    instance_ = fmt::format("Test{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    port_ = freePort();
  }
  void TearDown() override {
    programs_.clear();
    fs::remove_all(work_);
  }

  Program& start(std::vector<std::string> args, ProgramOptions opts = {}) {
    opts.args = std::move(args);
    programs_.push_back(std::make_unique<Program>(work_, instance_, port_, std::move(opts)));
    return *programs_.back();
  }
  // A headless node with its own data folder and a random P2P port.
  Program& startNode(const fs::path& base, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-datadir", base.string(), "-listenport", "0", "-no-webview"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start(args);
  }

  fs::path work_;
  std::string instance_;
  int port_ = 0;
  std::vector<std::unique_ptr<Program>> programs_;
};

TEST_F(ProgramTest, HelpListsTheFlagsAndEndsWithStatusZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    auto& p = start({flag});
    ASSERT_EQ(p.waitExit(20s), 0) << flag;
    std::string err = p.err();
    EXPECT_NE(err.find("Usage of "), std::string::npos);
    for (const char* line :
         {"  -bnode\n    \trun as bootnode (handles blockchain domain registration)\n",
          "  -bootstrap string\n    \tbootstrap multiaddr (optional)\n",
          "  -datadir string\n    \tbase data directory (default: executable directory)\n",
          "  -i\tinteractive mode\n", "  -listenport int\n    \tP2P listen port (0 = random) (default 54545)\n",
          "  -nick string\n    \tnickname (default \"anon\")\n", "  -no-webview\n    \tdisable native webview window\n",
          "  -proxy int\n    \tHTTP proxy port (0 = disabled) (default 8088)\n",
          "  -skip-tun\n    \tskip TUN initialization (troubleshooting flag)\n",
          "  -tun\n    \tenable TUN interface for 10.0.0.0/24 virtual LAN\n"})
      EXPECT_NE(err.find(line), std::string::npos) << line;
  }
}

TEST_F(ProgramTest, BadFlagsPrintTheErrorAndTheListWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\nUsage of "},
      {{"-listenport", "abc"}, "invalid value \"abc\" for flag -listenport: parse error\nUsage of "},
  };
  for (const auto& c : cases) {
    auto& p = start(c.args);
    ASSERT_EQ(p.waitExit(20s), 2) << c.args[0];
    EXPECT_NE(p.err().find(c.error), std::string::npos) << p.err();
    EXPECT_FALSE(fs::exists(work_ / "data"));
  }
}

TEST_F(ProgramTest, RestartOnTheSameFolderKeepsPeerIdAndWallet) {
  auto base = work_ / "node";
  std::string peer, wallet;
  for (int run = 0; run < 2; ++run) {
    auto& p = startNode(base);
    ASSERT_TRUE(p.waitOut("Portal running at http://127.0.0.1:")) << p.out() << p.err();
    std::string id = p.lineAfter("Peer ID: ");
    std::string w = p.lineAfter("[WALLET] EVM Address: ");
    EXPECT_EQ(id.size(), 52u);
    EXPECT_EQ(w.size(), 42u);
    auto info = json::parse(get(port_, "/api/nodeinfo").body);
    ASSERT_TRUE(info) << "nodeinfo";
    EXPECT_EQ((*info)["peer_id"], id);
    if (run == 0) {
      peer = id;
      wallet = w;
    } else {
      EXPECT_EQ(id, peer);
      EXPECT_EQ(w, wallet);
    }
    p.kill();
  }
  struct stat st{};
  ::stat((base / "data" / "id.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProgramTest, UnreadableIdentityStopsStartUpButNotTheProcess) {
  auto base = work_ / "node";
  fs::create_directories(base / "data");
  const std::string bad = "{\"priv_key\": \"AAAA\"}";
  ASSERT_TRUE(file::write_file_atomic(base / "data" / "id.json", bad, 0600));
  auto& p = startNode(base);
  ASSERT_TRUE(p.waitErr("Quorvane error: ")) << p.err();
  EXPECT_TRUE(p.running());  // the tray stays
  EXPECT_EQ(get(port_, "/api/nodeinfo").status, 0);
  EXPECT_EQ(*file::read_file(base / "data" / "id.json"), bad);
}

TEST_F(ProgramTest, SecondInstanceExitsWithStatusZeroAndLeavesTheFirst) {
  auto& first = startNode(work_ / "a");
  ASSERT_TRUE(first.waitOut("Portal running at")) << first.err();
  auto& second = startNode(work_ / "b");
  ASSERT_EQ(second.waitExit(20s), 0);
  EXPECT_NE(second.err().find("Another instance of Quorvane is already running"), std::string::npos);
  EXPECT_FALSE(fs::exists(work_ / "b" / "data"));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(get(port_, "/api/nodeinfo").status, 200);
}

TEST_F(ProgramTest, PortalPortInUseClosesTheNodeAndKeepsTheProcess) {
  httplib::Server blocker;
  ASSERT_TRUE(blocker.bind_to_port("127.0.0.1", port_));
  auto& p = startNode(work_ / "node");
  ASSERT_TRUE(p.waitErr("Quorvane error: failed to bind HTTP server: ")) << p.err();
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.out().find("Portal running"), std::string::npos);
}

TEST_F(ProgramTest, BootnodeModeHasNoPortal) {
  auto& p = start({"-datadir", (work_ / "bn").string(), "-listenport", "0", "-bnode"});
  ASSERT_TRUE(p.waitOut("Bootnode running. Press Ctrl+C to stop\n")) << p.out() << p.err();
  // The second line follows it, though other threads' lines may come between the two.
  ASSERT_TRUE(p.waitOut("\nPress Ctrl+C to stop\n")) << p.out();
  EXPECT_LT(p.out().find("Bootnode running. Press Ctrl+C to stop\n"), p.out().find("\nPress Ctrl+C to stop\n"));
  EXPECT_NE(p.out().find("[RELAY] Configuring as relay server (bootnode)"), std::string::npos);
  EXPECT_NE(p.out().find("[ADMIN] Bootnode started successfully (PeerID: "), std::string::npos);
  EXPECT_EQ(p.out().find("[WEB BROWSER]"), std::string::npos);
  EXPECT_EQ(get(port_, "/api/nodeinfo").status, 0);
}

TEST_F(ProgramTest, WindowModeWithoutWebviewKeepsServing) {
  auto& p = start({"-datadir", (work_ / "w").string(), "-listenport", "0"});
  ASSERT_TRUE(p.waitOut("[WEBVIEW] Native web-view is not available")) << p.out();
  EXPECT_TRUE(waitPortal(port_));
}

TEST_F(ProgramTest, DataFolderRules) {
  // "." and no flag: beside the executable; a relative folder: from the current folder.
  auto exeDir = work_ / "bin";
  fs::create_directories(exeDir);
  fs::copy_file(QUORVANE_BINARY, exeDir / "quorvane");
  auto cwd = work_ / "cwd";
  fs::create_directories(cwd);
  for (std::vector<std::string> args : {std::vector<std::string>{"-datadir", "."}, std::vector<std::string>{}}) {
    args.insert(args.end(), {"-listenport", "0", "-no-webview"});
    ProgramOptions o;
    o.binary = exeDir / "quorvane";
    o.cwd = cwd;
    auto& p = start(args, o);
    ASSERT_TRUE(p.waitOut("Portal running at")) << p.out() << p.err();
    EXPECT_NE(p.out().find("Using data directory: " + exeDir.string()), std::string::npos) << p.out();
    EXPECT_TRUE(fs::exists(exeDir / "data" / "id.json"));
    EXPECT_FALSE(fs::exists(cwd / "data"));
    p.kill();
  }
  ProgramOptions o;
  o.cwd = cwd;
  auto& p = start({"-datadir", "rel/base", "-listenport", "0", "-no-webview"}, o);
  ASSERT_TRUE(p.waitOut("Portal running at")) << p.err();
  EXPECT_TRUE(fs::exists(cwd / "rel" / "base" / "data" / "id.json"));
  for (auto [dir, mode] : {std::pair{"", 0700u}, {"www", 0755u}, {"dm", 0700u}}) {
    struct stat st{};
    ::stat((cwd / "rel" / "base" / "data" / dir).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, mode) << dir;
  }
}

TEST_F(ProgramTest, SettingsDecidePrivateModeAndTheVirtualLan) {
  auto base = work_ / "node";
  fs::create_directories(base / "data");
  ASSERT_TRUE(file::write_file_atomic(base / "data" / "settings.json",
                                      R"({"privatePeersEnabled": true, "tunEnabled": true})"));
  auto& p = startNode(base, {"-bootstrap", "/ip4/127.0.0.1/tcp/1/p2p/12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz",
                             "-skip-tun"});
  ASSERT_TRUE(p.waitOut("Portal running at")) << p.out();
  std::string out = p.out();
  EXPECT_NE(out.find("[PRIVATE PEERS] *** PRIVATE MODE ACTIVE - SKIPPING BOOTNODE DISCOVERY ***"), std::string::npos);
  EXPECT_EQ(out.find("[BOOTSTRAP] Using manual bootstrap"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG] ⚠ TUN initialization skipped (--skip-tun flag set)"), std::string::npos);
  EXPECT_EQ(out.find("[TUN] Initializing TUN interface..."), std::string::npos);
  EXPECT_NE(out.find("[DEBUG NODE] Private peers: enabled=true, peersCount=0, bootstrapCount=0"), std::string::npos);
}

TEST_F(ProgramTest, ConsoleRunsCommandsAndTheEndOfInputLeavesThePortal) {
  auto input = work_ / "stdin.txt";
  ASSERT_TRUE(file::write_file_atomic(input, "peerid\nhelp\npeers \n\nmywallet\r\njoin \nleave lobby\nmsg lobby\n"));
  ProgramOptions o;
  o.stdinFile = input;
  auto& p = start({"-datadir", (work_ / "c").string(), "-listenport", "0", "-i"}, o);
  ASSERT_TRUE(p.waitOut("Left room: lobby\n")) << p.out();
  ASSERT_TRUE(p.waitOut("Usage: msg <room> <text>\n")) << p.out();
  std::string out = p.out();
  std::string id = p.lineAfter("Peer ID: ");
  // Background log lines (the address factory's, say) may land between the prompt and
  // the answer, so only the order is checked: the banner, then a prompt, then the ID.
  auto banner = out.find("Interactive mode enabled. Type 'help' for commands.\n");
  ASSERT_NE(banner, std::string::npos) << out;
  auto firstPrompt = out.find("> ", banner);
  ASSERT_NE(firstPrompt, std::string::npos) << out;
  EXPECT_NE(out.find(id + "\n", firstPrompt), std::string::npos) << out;
  EXPECT_NE(out.find("  quit\n"), std::string::npos);
  EXPECT_NE(out.find("EVM Wallet Address: 0x"), std::string::npos);
  auto unknown = std::string("Unknown command. Type 'help' for commands.");
  auto first = out.find(unknown);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find(unknown, first + 1), std::string::npos);  // "peers " and the empty line, "join "
  // The node is closed, the portal and the process go on.
  EXPECT_TRUE(waitPortal(port_));
  EXPECT_TRUE(p.running());
}

}  // namespace
}  // namespace quorvane::testing
