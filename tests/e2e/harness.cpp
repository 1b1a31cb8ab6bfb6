#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// posix_spawn with stdout+stderr into a pipe; returns pid and the read end.
std::pair<int, int> spawn_piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

std::vector<std::string> in_host(const std::string& host, std::vector<std::string> argv) {
  if (host.empty()) return argv;
  std::vector<std::string> full{"ip", "netns", "exec", host};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace

CmdResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CmdResult r;
  auto [pid, fd] = spawn_piped(argv, {});
  if (pid < 0) return r;
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  fcntl(fd, F_SETFL, O_NONBLOCK);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    usleep(5000);
  }
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.status != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    std::cerr << "command failed (" << r.status << "): " << cmd << "\n" << r.out << std::endl;
    std::abort();
  }
  return r.out;
}

// ---- Net ----------------------------------------------------------------------------------

Net::Net() {
  must({"ip", "link", "set", "lo", "up"});
}

Net::~Net() {
  for (auto& h : hosts_) run({"ip", "netns", "del", h});
  for (int s : segments_) run({"ip", "link", "del", "qvbr" + std::to_string(s)});
}

void Net::add_host(const std::string& host) {
  must({"ip", "netns", "add", host});
  hosts_.push_back(host);
  must({"ip", "-n", host, "link", "set", "lo", "up"});
}

std::string Net::attach(const std::string& host, int segment, int index) {
  std::string br = "qvbr" + std::to_string(segment);
  if (std::find(segments_.begin(), segments_.end(), segment) == segments_.end()) {
    must({"ip", "link", "add", br, "type", "bridge"});
    must({"ip", "addr", "add", "198.18." + std::to_string(segment) + ".1/24", "dev", br});
    must({"ip", "link", "set", br, "up"});
    segments_.push_back(segment);
  }
  std::string outer = "v" + host.substr(0, 6) + "s" + std::to_string(segment);
  std::string inner = "eth" + std::to_string(segment);
  std::string addr = "198.18." + std::to_string(segment) + "." + std::to_string(index);
  must({"ip", "link", "add", outer, "type", "veth", "peer", "name", inner, "netns", host});
  must({"ip", "link", "set", outer, "master", br, "up"});
  must({"ip", "-n", host, "addr", "add", addr + "/24", "dev", inner});
  must({"ip", "-n", host, "link", "set", inner, "up"});
  return addr;
}

void Net::set_link(const std::string& host, int segment, bool up) {
  must({"ip", "-n", host, "link", "set", "eth" + std::to_string(segment), up ? "up" : "down"});
}

// ---- Proc ---------------------------------------------------------------------------------

Proc::Proc(std::string name, const std::string& host, std::vector<std::string> argv,
           std::map<std::string, std::string> env)
    : name_(std::move(name)) {
  auto [pid, fd] = spawn_piped(in_host(host, std::move(argv)), env);
  pid_ = pid;
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << name_;
    eof_ = true;
    return;
  }
  reader_ = std::thread([this, fd] { reader(fd); });
}

Proc::~Proc() {
  stop(1s);
  if (reader_.joinable()) reader_.join();
  if (getenv("QV_E2E_VERBOSE") || ::testing::Test::HasFailure()) {
    std::lock_guard lock(mu_);
    std::cerr << "----- output of " << name_ << " (" << lines_.size() << " lines) -----\n";
    size_t from = lines_.size() > 400 ? lines_.size() - 400 : 0;
    for (size_t i = from; i < lines_.size(); ++i) std::cerr << name_ << "| " << lines_[i] << "\n";
  }
}

void Proc::reader(int fd) {
  std::string partial;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    std::vector<std::string> done;
    while ((pos = partial.find('\n')) != std::string::npos) {
      done.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
    }
    if (!done.empty()) {
      std::lock_guard lock(mu_);
      for (auto& l : done) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Proc::wait_line(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t checked = 0;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; checked < lines_.size(); ++checked)
      if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < lines_.size(); ++checked)
        if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
      return std::nullopt;
    }
  }
}

int Proc::count(const std::string& needle) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

std::vector<std::string> Proc::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Proc::running() {
  if (pid_ < 0 || exit_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exit_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Proc::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() > deadline) return std::nullopt;
    usleep(20000);
  }
  return exit_;
}

void Proc::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(-pid_, SIGTERM);  // the whole group: `ip netns exec` and the program under it
  if (!wait_exit(grace)) {
    ::kill(-pid_, SIGKILL);
    wait_exit(5s);
  }
}

void Proc::kill() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  wait_exit(5s);
}

// ---- helpers -------------------------------------------------------------------------------

HttpAnswer http(const std::string& host, const std::string& method, const std::string& url, const std::string& body,
                const std::string& content_type, std::chrono::seconds max_time) {
  std::vector<std::string> argv{"curl", "-s", "-m", std::to_string(max_time.count()), "-o", "-", "-w", "\n%{http_code}",
                                "-X", method};
  if (!body.empty() || method == "POST") {
    argv.insert(argv.end(), {"-H", "Content-Type: " + content_type, "--data-binary", body});
  }
  argv.push_back(url);
  auto r = run(in_host(host, argv), max_time + 5s);
  HttpAnswer a;
  auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r.out.substr(0, nl);
  a.status = std::atoi(r.out.c_str() + nl + 1);
  return a;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

fs::path quorvane_bin() {
  const char* b = getenv("QUORVANE_BIN");
  return b ? fs::path(b) : fs::path("quorvane");
}

namespace {
std::mutex g_scratch_mu;
std::vector<fs::path> g_scratch;
}  // namespace

fs::path scratch_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("qv-e2e-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  std::lock_guard lock(g_scratch_mu);
  g_scratch.push_back(d);
  return d;
}

void remove_scratch_dirs() {
  std::lock_guard lock(g_scratch_mu);
  for (const auto& d : g_scratch) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
  g_scratch.clear();
}

}  // namespace e2e

// Re-executes the scenario under `unshare --net --mount` so nothing it does can leave the
// machine, then gives the new namespace a private /run/netns for its hosts.
int main(int argc, char** argv) {
  if (!getenv("QV_E2E_INSIDE")) {
    if (geteuid() != 0) {
      std::cerr << "end-to-end scenarios need root (network namespaces)" << std::endl;
      return 1;
    }
    setenv("QV_E2E_INSIDE", "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--mount"),
                            const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::perror("unshare");
    return 1;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    return 1;
  }
  std::filesystem::create_directories("/run/netns");
  if (mount("tmpfs", "/run/netns", "tmpfs", 0, nullptr) != 0) {
    std::perror("mount /run/netns");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  // Every process of a scenario has ended with its test; a failed run keeps its files for a look.
  if (rc == 0 && !getenv("QV_E2E_KEEP")) e2e::remove_scratch_dirs();
  // Ends without the libraries' exit handlers, as the program does (see tests/test_main.cpp),
  // after the leak check that would have run at exit.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(rc);
}
