// Our TURN server against coturn's own client tools (turnutils_uclient, turnutils_peer),
// all on loopback with loopback relaying allowed.
#include "p2p/turn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace quorvane::p2p {
namespace {

using namespace std::chrono_literals;

const char* kPassword = "test-password-20char";

bool have_tool(const char* path) { return access(path, X_OK) == 0; }

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
int free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(t);
      continue;
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// A child process with its output in a file; stopped by process id.
class Child {
 public:
  Child(std::vector<std::string> args, std::string out_path) : out_(std::move(out_path)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() { stop(); }

  /// Waits for the exit; -1 on time-out (the child is then killed).
  int wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    stop();
    return -1;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  [[nodiscard]] std::string output() const {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tool("/usr/bin/turnutils_uclient") || !have_tool("/usr/bin/turnutils_peer")) {
      GTEST_SKIP() << "coturn's turnutils are not installed (scripts/setup installs them)";
    }
    char tmpl[] = "/tmp/p2p-turn-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    peer_port_ = free_port();
    ASSERT_GT(peer_port_, 0);
    peer_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(peer_port_)},
        dir_ + "/turn_peer.log");
    ASSERT_TRUE(peer_->started());
  }
  void TearDown() override {
    if (peer_) peer_->stop();
    if (!dir_.empty() && !getenv("KEEP_TURN_LOGS")) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<TurnServer> start(bool allow_loopback) {
    TurnOptions o;
    o.listen_ip = "127.0.0.1";
    o.port = free_port();
    o.relay_ip = "127.0.0.1";
    o.relay_bind_ip = "127.0.0.1";
    o.allow_loopback = allow_loopback;
    o.auth = [this](const TurnAuthRequest& r) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      auth_users_.push_back(r.user);
      EXPECT_EQ(r.realm, "quorvane");
      EXPECT_EQ(r.client_addr.rfind("127.0.0.1:", 0), 0u) << r.client_addr;
      return std::string(kPassword);
    };
    auto s = TurnServer::start(std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }

  // Runs the client against the server; returns its exit code and output.
  std::pair<int, std::string> client(int port, const std::string& user, const std::string& password, bool tcp) {
    std::vector<std::string> args = {"/usr/bin/turnutils_uclient", "-u", user, "-w", password,
                                     "-p", std::to_string(port), "-e", "127.0.0.1",
                                     "-r", std::to_string(peer_port_), "-n", "20", "-m", "2"};
    if (tcp) args.push_back("-t");
    args.push_back("127.0.0.1");
    Child c(std::move(args), dir_ + "/turn_client.log");
    int rc = c.wait(60s);
    return {rc, c.output()};
  }

  std::string dir_;
  int peer_port_ = 0;
  std::unique_ptr<Child> peer_;
  std::mutex mu_;
  std::vector<std::string> auth_users_;
};

class TurnTransportTest : public TurnTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TurnTransportTest, RelaysWithoutLoss) {
  bool tcp = GetParam();
  auto server = start(true);
  ASSERT_TRUE(server);
  // Any user name authenticates with the one password.
  const std::string user = tcp ? "bob" : "alice";
  auto [rc, out] = client(server->port(), user, kPassword, tcp);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Total lost packets 0"), std::string::npos) << out;
  std::lock_guard lock(mu_);
  EXPECT_NE(std::find(auth_users_.begin(), auth_users_.end(), user), auth_users_.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Udp"; });

TEST_F(TurnTest, RefusesAWrongPassword) {
  auto server = start(true);
  ASSERT_TRUE(server);
  auto [rc, out] = client(server->port(), "alice", "wrong-password", false);
  EXPECT_NE(rc, 0) << out;
  EXPECT_EQ(out.find("Total lost packets 0"), std::string::npos) << out;
}

TEST_F(TurnTest, RefusesLoopbackPeersUnlessAllowed) {
  auto server = start(false);
  ASSERT_TRUE(server);
  auto [rc, out] = client(server->port(), "alice", kPassword, false);
  EXPECT_TRUE(rc != 0 || out.find("Total lost packets 0") == std::string::npos) << out;
}

TEST(TurnServer, ReportsPortsInUseAndBadAddresses) {
  int port = free_port();
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  TurnOptions o;
  o.listen_ip = "127.0.0.1";
  o.port = port;
  o.relay_ip = "127.0.0.1";
  auto busy = TurnServer::start(o);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message().rfind("failed to listen on UDP " + std::to_string(port) + ": ", 0), 0u)
      << busy.error().message();
  close(u);

  o.relay_ip = "not-an-ip";
  auto bad = TurnServer::start(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().contains("invalid relay address")) << bad.error().message();

  // Started and closed twice: the port is free again afterwards.
  o.relay_ip = "127.0.0.1";
  auto s = TurnServer::start(o);
  ASSERT_TRUE(s) << s.error().message();
  (*s)->close();
  (*s)->close();
  auto again = TurnServer::start(o);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace quorvane::p2p
