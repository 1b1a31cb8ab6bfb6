#pragma once
// The program started as a separate process, with its own data folder, portal port and
// single-instance name, and nothing outside this machine configured. Standard output
// and standard error go to files that the test reads while the process runs. The
// process is killed by its ID when the test is done with it.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"

extern char** environ;

namespace quorvane::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A TCP port on 127.0.0.1 that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline fs::path tempDir(const std::string& tag) {
  static int counter = 0;
  auto dir = fs::temp_directory_path() / fmt::format("quorvane-app-{}-{}-{}", tag, ::getpid(), counter++);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

struct ProgramOptions {
  std::vector<std::string> args;
  /// Environment entries added to the defaults below.
  std::vector<std::string> env;
  /// Standard input: a file to read, or empty for /dev/null.
  fs::path stdinFile;
  fs::path cwd;
  fs::path binary = QUORVANE_BINARY;
};

class Program {
 public:
  /// `instance`: the single-instance name suffix; `port`: the portal port.
  Program(const fs::path& workDir, const std::string& instance, int port, ProgramOptions opts)
      : out_(workDir / fmt::format("stdout-{}.txt", serial())), err_(workDir / fmt::format("stderr-{}.txt", serial())) {
    auto network = workDir / "network.json";
    if (!fs::exists(network)) (void)file::write_file_atomic(network, R"({"nat_port_mapping": false})");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("QUORVANE_")) continue;
      // No desktop: the program runs with the headless tray wherever the tests run.
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("QUORVANE_NETWORK=" + network.string());
    env.push_back("QUORVANE_INSTANCE_NAME=" + instance);
    env.push_back(fmt::format("QUORVANE_PORTAL_PORT={}", port));
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.insert(env.end(), opts.env.begin(), opts.env.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdinFile.empty() ? "/dev/null" : opts.stdinFile.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    std::vector<std::string> argStore{opts.binary.string()};
    argStore.insert(argStore.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn(&pid_, argStore[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { kill(); }

  /// The exit status once the process has ended within `timeout`; nullopt otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool running() { return !waitExit(0ms); }

  void kill() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitExit(10s);
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

  /// Waits until standard output (or error) holds `text` (a node under the sanitizers on a
  /// loaded machine can take tens of seconds to start).
  bool waitOut(const std::string& text, std::chrono::milliseconds timeout = 60s) { return waitFor(out_, text, timeout); }
  bool waitErr(const std::string& text, std::chrono::milliseconds timeout = 60s) { return waitFor(err_, text, timeout); }

  /// The rest of the first line of standard output that begins with `prefix`.
  std::string lineAfter(const std::string& prefix) const {
    std::string text = out();
    auto pos = text.find(prefix);
    if (pos == std::string::npos) return "";
    auto end = text.find('\n', pos);
    return text.substr(pos + prefix.size(), end == std::string::npos ? std::string::npos : end - pos - prefix.size());
  }

  pid_t pid() const { return pid_; }

 private:
  static int serial() {
    static int n = 0;
    return n++;
  }
  static std::string read(const fs::path& p) {
    auto t = file::read_file(p);
    return t ? *t : std::string();
  }
  bool waitFor(const fs::path& p, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (read(p).find(text) != std::string::npos) return true;
      if (!running() && read(p).find(text) == std::string::npos) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quorvane::testing
