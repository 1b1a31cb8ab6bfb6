#include "js_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace quorvane::interop {

namespace fs = std::filesystem;

#ifndef QUORVANE_JS_PEER_DIR
#define QUORVANE_JS_PEER_DIR "tests/interop/js-peer"
#endif

namespace {

// The node executable on PATH, or "".
std::string find_node() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    fs::path cand = fs::path(p.substr(start, end - start)) / "node";
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return {};
}

}  // namespace

std::string JsPeer::dir() {
  const char* env = std::getenv("QUORVANE_JS_PEER_DIR");
  return env && *env ? env : QUORVANE_JS_PEER_DIR;
}

std::string JsPeer::missing_prerequisites() {
  if (find_node().empty()) return "node (Node.js 20) is not on PATH; run scripts/setup";
  fs::path d = dir();
  if (!fs::exists(d / "peer.mjs")) return fmt::format("{} has no peer.mjs", d.string());
  if (!fs::exists(d / "node_modules" / "libp2p"))
    return fmt::format("{}/node_modules is missing: run scripts/setup (npm ci in tests/interop/js-peer)", d.string());
  return {};
}

Result<std::unique_ptr<JsPeer>> JsPeer::start(Options opts, std::chrono::milliseconds ready_timeout) {
  if (auto missing = missing_prerequisites(); !missing.empty()) return fail("js peer cannot start: {}", missing);
  std::string node = find_node();
  std::string d = dir();

  std::vector<std::string> args = {node, "--import", "./polyfill.mjs", "peer.mjs"};
  if (!opts.seed_hex.empty()) args.insert(args.end(), {"--seed", opts.seed_hex});
  if (opts.relay_server) args.push_back("--relay-server");
  for (const auto& l : opts.listen) args.insert(args.end(), {"--listen", l});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("pipe: {}", std::strerror(errno));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork: {}", std::strerror(errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (::chdir(d.c_str()) != 0) ::_exit(127);
    ::execv(node.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  std::unique_ptr<JsPeer> peer(new JsPeer());
  peer->name_ = opts.name;
  peer->pid_ = pid;
  peer->stdin_fd_ = in[1];
  peer->reader_ = std::thread([p = peer.get(), fd = out[0]] { p->read_loop(fd); });

  auto ready = peer->wait_for([](const Json& e) { return e.value("event", "") == "ready"; }, ready_timeout);
  if (!ready) return fail(ready.error().wrap(fmt::format("{}: no ready event", opts.name)));
  peer->ready_ = *ready;
  peer->peer_id_ = ready->value("peerId", "");
  for (const auto& a : ready->value("addrs", Json::array())) peer->addrs_.push_back(a.get<std::string>());
  if (peer->peer_id_.empty() || peer->addrs_.empty()) return fail("{}: ready event without peer ID or address", opts.name);
  return peer;
}

void JsPeer::read_loop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      Json ev = Json::parse(line, nullptr, false);
      if (ev.is_discarded()) continue;  // a stray non-JSON line from a library
      std::lock_guard lock(mu_);
      events_.push_back(std::move(ev));
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  exited_ = true;
  cv_.notify_all();
}

Status JsPeer::write_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(stdin_fd_, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}: write to stdin failed: {}", name_, std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  return ok();
}

Result<Json> JsPeer::wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < events_.size(); ++seen)
      if (pred(events_[seen])) return events_[seen];
    if (exited_) return fail("{}: js peer exited", name_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == events_.size())
      return fail("{}: timed out after {} ms", name_, timeout.count());
  }
}

Result<Json> JsPeer::cmd(Json command, std::chrono::milliseconds timeout) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  command["id"] = id;
  std::string name = command.value("cmd", "?");
  if (auto st = write_line(command.dump()); !st) return fail(st.error());
  auto reply = wait_for(
      [id](const Json& e) { return e.value("event", "") == "reply" && e.contains("id") && e["id"] == id; }, timeout);
  if (!reply) return fail(reply.error().wrap(fmt::format("{} {}", name_, name)));
  if (!reply->value("ok", false)) return fail("{} {}: {}", name_, name, reply->value("error", "failed"));
  return reply;
}

std::vector<Json> JsPeer::events() {
  std::lock_guard lock(mu_);
  return events_;
}

void JsPeer::stop() {
  if (pid_ <= 0) return;
  {
    std::unique_lock lock(mu_);
    bool gone = exited_;
    lock.unlock();
    if (!gone) (void)cmd({{"cmd", "stop"}}, 3s);
  }
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  // Give it a moment to exit on its own, then kill it by pid.
  int status = 0;
  bool reaped = false;
  for (int i = 0; i < 30 && !reaped; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped = true;
    else std::this_thread::sleep_for(100ms);
  }
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

JsPeer::~JsPeer() { stop(); }

}  // namespace quorvane::interop
