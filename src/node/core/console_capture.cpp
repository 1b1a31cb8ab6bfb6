#include "node/core/console_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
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

// A running capture: the reader thread, the pipe's read end (non-blocking), the eventfd
// that tells the reader to finish, and the standard output as it was before.
struct Capture {
  std::thread reader;
  int readFd = -1;
  int stopFd = -1;
  int originalFd = -1;
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

// Guards `g_capture`. Neither is ever destroyed: a process that ends through its static
// destructors must not meet a joinable thread or a lock already gone.
std::mutex& captureMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
Capture* g_capture = nullptr;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Passes on everything the pipe holds each time it becomes readable. Once told to stop
// it passes on what is left and ends without waiting for the end of the pipe: a child
// process may still hold a copy of its write end.
void readerLoop(Capture* c) {
  ::pthread_setname_np(::pthread_self(), "qv:console");
  char buf[4096];
  pollfd fds[2] = {{c->readFd, POLLIN, 0}, {c->stopFd, POLLIN, 0}};
  bool open = true;
  while (open) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const bool stop = fds[1].revents != 0;
    for (;;) {
      ssize_t n = ::read(c->readFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        open = false;
        break;
      }
      g_readerBusy = true;
      std::string_view piece(buf, static_cast<std::size_t>(n));
      writeAll(c->originalFd, piece);
      captureToGlobalBuffer(piece);
      g_readerBusy = false;
    }
    if (stop) break;
  }
  std::lock_guard lock(c->doneMu);
  c->done = true;
  c->doneCv.notify_all();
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
  // Never destroyed: the reader thread may append until the very end of the process.
  static ConsoleRing* ring = new ConsoleRing();
  return *ring;
}

void captureToGlobalBuffer(std::string_view text) { globalConsoleRing().capture(text); }

void InitConsoleCapture() {
  std::lock_guard lock(captureMutex());
  if (g_capture) return;
  std::fflush(stdout);
  int original = ::dup(STDOUT_FILENO);
  int fds[2];
  int stopFd = -1;
  auto giveUp = [&](std::initializer_list<int> open) {
    for (int fd : open) {
      if (fd >= 0) ::close(fd);
    }
    log::write_line("[CONSOLE] Warning: Failed to create pipe for stdout capture");
  };
  if (original < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return giveUp({original});
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  // Only the read end is non-blocking: writers to standard output still wait for room.
  if (stopFd < 0 || ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return giveUp({original, fds[0], fds[1], stopFd});
  ::fcntl(original, F_SETFD, FD_CLOEXEC);
  // dup2 clears close-on-exec on the new standard output, so child processes still
  // inherit a working one.
  if (::dup2(fds[1], STDOUT_FILENO) < 0) return giveUp({original, fds[0], fds[1], stopFd});
  ::close(fds[1]);
  auto* c = new Capture();
  c->readFd = fds[0];
  c->stopFd = stopFd;
  c->originalFd = original;
  g_originalStdout = original;
  g_pipeRead = fds[0];
  c->reader = std::thread(readerLoop, c);
  g_capture = c;
  ConsoleLog("=== Quorvane Console Started ===\n");
}

bool StopConsoleCapture(std::chrono::milliseconds timeout) {
  std::lock_guard lock(captureMutex());
  Capture* c = g_capture;
  if (!c) return true;
  std::fflush(stdout);
  // From here on standard output goes straight to where it went before; the reader
  // passes on what is still in the pipe and ends.
  if (g_pipeRead.load() >= 0) {
    ::dup2(c->originalFd, STDOUT_FILENO);
    g_originalStdout = STDOUT_FILENO;
    g_pipeRead = -1;
    const std::uint64_t one = 1;
    (void)!::write(c->stopFd, &one, sizeof one);
  }
  {
    std::unique_lock doneLock(c->doneMu);
    // A reader stuck writing to a standard output nobody reads is left to the process's
    // end rather than holding that end up; a later call tries again.
    if (!c->doneCv.wait_for(doneLock, timeout, [&] { return c->done; })) return false;
  }
  c->reader.join();
  ::close(c->readFd);
  ::close(c->stopFd);
  ::close(c->originalFd);
  delete c;
  g_capture = nullptr;
  return true;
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
