#include "node/core/console_capture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "util/log.h"

namespace quorvane::node {

namespace {

std::atomic<int> g_originalStdout{STDOUT_FILENO};
std::atomic<int> g_pipeRead{-1};
// True while the reader holds bytes it has not passed on yet.
std::atomic<bool> g_readerBusy{false};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void readerLoop(int readFd, int originalFd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    g_readerBusy = true;
    std::string_view piece(buf, static_cast<std::size_t>(n));
    writeAll(originalFd, piece);
    captureToGlobalBuffer(piece);
    g_readerBusy = false;
  }
}

}  // namespace

std::string clockText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%H:%M:%S", &tm);
  return out;
}

ConsoleRing::ConsoleRing(std::size_t maxLines, Clock now)
    : maxLines_(maxLines), now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

void forEachCapturedLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!part.empty() && (part.back() == '\r' || part.back() == '\n')) part.remove_suffix(1);
    if (!part.empty()) fn(part);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

void ConsoleRing::capture(std::string_view text) {
  std::unique_lock lock(mu_);
  forEachCapturedLine(text, [&](std::string_view part) {
    lines_.push_back(fmt::format("[{}] {}", clockText(now_()), part));
    while (lines_.size() > maxLines_) lines_.pop_front();
  });
}

std::vector<std::string> ConsoleRing::lines() const {
  std::shared_lock lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::size_t ConsoleRing::size() const {
  std::shared_lock lock(mu_);
  return lines_.size();
}

int originalStdout() { return g_originalStdout.load(); }

ConsoleRing& globalConsoleRing() {
  // Never destroyed: the reader thread appends until the very end of the process.
  static ConsoleRing* ring = new ConsoleRing();
  return *ring;
}

void captureToGlobalBuffer(std::string_view text) { globalConsoleRing().capture(text); }

void InitConsoleCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fflush(stdout);
    int original = ::dup(STDOUT_FILENO);
    int fds[2];
    if (original < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
      if (original >= 0) ::close(original);
      log::write_line("[CONSOLE] Warning: Failed to create pipe for stdout capture");
      return;
    }
    ::fcntl(original, F_SETFD, FD_CLOEXEC);
    // dup2 clears close-on-exec on the new standard output, so child processes still
    // inherit a working one.
    if (::dup2(fds[1], STDOUT_FILENO) < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      ::close(original);
      log::write_line("[CONSOLE] Warning: Failed to create pipe for stdout capture");
      return;
    }
    ::close(fds[1]);
    g_originalStdout = original;
    g_pipeRead = fds[0];
    std::thread(readerLoop, fds[0], original).detach();
    ConsoleLog("=== Quorvane Console Started ===\n");
  });
}

void drainConsoleCapture(std::chrono::milliseconds timeout) {
  std::fflush(stdout);
  int fd = g_pipeRead.load();
  if (fd < 0) return;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Two idle looks in a row: the reader may have just taken bytes out of the pipe.
  int idle = 0;
  while (idle < 2 && std::chrono::steady_clock::now() < deadline) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) return;
    idle = (pending == 0 && !g_readerBusy) ? idle + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ConsoleLogText(std::string_view text) {
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
  captureToGlobalBuffer(text);
}

std::vector<std::string> GetGlobalConsoleLogs() {
  auto lines = globalConsoleRing().lines();
  if (lines.empty()) return {std::string(kConsoleBufferEmpty)};
  return lines;
}

}  // namespace quorvane::node
