#include "util/log.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace quorvane::log {

namespace {
std::mutex& out_mu() {
  static std::mutex mu;
  return mu;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void write_burst(const std::vector<std::string>& lines) {
  // A pipe takes a write of at most PIPE_BUF bytes whole, and readers of standard output
  // (the console ring among them) take what one read returns as whole lines; so the
  // lines go out in writes of at most that size, each ending at a line's end. A single
  // longer line goes alone, as write_line would send it.
  constexpr std::size_t kAtomicWrite = PIPE_BUF;
  std::lock_guard lock(out_mu());
  std::fflush(stdout);
  std::string buf;
  for (const auto& l : lines) {
    if (!buf.empty() && buf.size() + l.size() + 1 > kAtomicWrite) {
      write_all(STDOUT_FILENO, buf);
      buf.clear();
    }
    buf.append(l);
    buf.push_back('\n');
  }
  if (!buf.empty()) write_all(STDOUT_FILENO, buf);
}

// The lines held for this thread, or null when no Hold lives on it.
thread_local std::vector<std::string>* held = nullptr;
}  // namespace

Hold::Hold() : outermost_(held == nullptr) {
  if (outermost_) held = new std::vector<std::string>();
}

Hold::~Hold() {
  if (!outermost_) return;
  release();
  delete std::exchange(held, nullptr);
}

void Hold::release() {
  if (!outermost_ || held == nullptr || held->empty()) return;
  std::vector<std::string> lines;
  lines.swap(*held);
  write_burst(lines);
}

void write_line(std::string_view line) {
  if (held != nullptr) {
    held->emplace_back(line);
    return;
  }
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lock(out_mu());
  std::fflush(stdout);
  write_all(STDOUT_FILENO, buf);
}

void write_lines(const std::vector<std::string>& lines) {
  if (held != nullptr) {
    held->insert(held->end(), lines.begin(), lines.end());
    return;
  }
  write_burst(lines);
}

void std_logger(std::string_view line) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string buf(stamp);
  buf.append(line);
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');
  std::lock_guard lock(out_mu());
  write_all(STDERR_FILENO, buf);
}

std::string short_id(std::string_view peer_id) {
  return std::string(peer_id.substr(0, std::min<size_t>(16, peer_id.size())));
}

std::string short_id_dots(std::string_view peer_id) { return short_id(peer_id) + "..."; }

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace quorvane::log
