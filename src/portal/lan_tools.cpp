#include "portal/lan_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/json.h"

namespace quorvane::portal::lan {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool inList(std::string_view name, std::initializer_list<std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return iequals(n, name); });
}

// A connection to a port of the own machine can meet itself: when the kernel picks the
// target port as the source port, the two ends are one socket (a simultaneous open). It
// proves no listener, so it counts as closed.
bool connectedToItself(int fd, int port) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return false;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return false;
  if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    return ntohs(l.sin_port) == port && l.sin_port == p.sin_port && l.sin_addr.s_addr == p.sin_addr.s_addr;
  }
  if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    return ntohs(l.sin6_port) == port && l.sin6_port == p.sin6_port &&
           std::memcmp(&l.sin6_addr, &p.sin6_addr, sizeof l.sin6_addr) == 0;
  }
  return false;
}

struct Attempt {
  int fd;
  int port;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

std::string scanStartEvent(std::string_view ip) {
  json::Record r;
  r["type"] = "start";
  r["ip"] = std::string(ip);
  r["totalPorts"] = kScanTotalPorts;
  return "data: " + json::compact(r) + "\n\n";
}

std::string scanPortEvent(int port) { return fmt::format("data: {{\"type\":\"port\",\"port\":{}}}\n\n", port); }

std::string scanProgressEvent(int scanned) {
  double percent = static_cast<double>(scanned) / kScanTotalPorts * 100.0;
  return fmt::format("data: {{\"type\":\"progress\",\"scanned\":{},\"total\":{},\"percent\":{:.1f}}}\n\n", scanned,
                     kScanTotalPorts, percent);
}

std::string scanCompleteEvent(int scanned) {
  return fmt::format("data: {{\"type\":\"complete\",\"scanned\":{}}}\n\n", scanned);
}

int scanPorts(const Context& ctx, const std::string& host, int concurrency, std::chrono::milliseconds timeout,
              const std::function<bool(int port)>& onOpen, const std::function<bool()>& onScanned) {
  int scanned = 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    while (scanned < kScanTotalPorts && !ctx.done()) {
      ++scanned;
      if (!onScanned()) break;
    }
    return scanned;
  }
  sockaddr_storage base{};
  std::memcpy(&base, res->ai_addr, res->ai_addrlen);
  socklen_t baseLen = res->ai_addrlen;
  int family = res->ai_family;
  ::freeaddrinfo(res);
  auto withPort = [&](int port) {
    sockaddr_storage a = base;
    if (family == AF_INET) reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(static_cast<uint16_t>(port));
    return a;
  };

  std::vector<Attempt> active;
  int next = 1;
  bool stop = false;
  auto finish = [&](int port, bool open) {
    if (open && !onOpen(port)) stop = true;
    ++scanned;
    if (!onScanned()) stop = true;
  };
  while (!stop && !ctx.done() && (next <= kScanTotalPorts || !active.empty())) {
    while (!stop && next <= kScanTotalPorts && static_cast<int>(active.size()) < concurrency) {
      int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (!active.empty()) break;  // out of descriptors: wait for the running ones
        finish(next++, false);
        continue;
      }
      int port = next++;
      auto addr = withPort(port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), baseLen) == 0) {
        bool open = !connectedToItself(fd, port);
        ::close(fd);
        finish(port, open);
      } else if (errno == EINPROGRESS) {
        active.push_back({fd, port, std::chrono::steady_clock::now() + timeout});
      } else {
        ::close(fd);
        finish(port, false);
      }
    }
    if (active.empty() || stop) continue;
    std::vector<pollfd> fds;
    fds.reserve(active.size());
    for (const auto& a : active) fds.push_back({a.fd, POLLOUT, 0});
    auto now = std::chrono::steady_clock::now();
    auto earliest = std::min_element(active.begin(), active.end(), [](const Attempt& x, const Attempt& y) {
                      return x.deadline < y.deadline;
                    })->deadline;
    int wait = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) break;
    now = std::chrono::steady_clock::now();
    std::vector<Attempt> still;
    still.reserve(active.size());
    for (std::size_t i = 0; i < active.size(); ++i) {
      const auto& a = active[i];
      if (fds[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        bool open = err == 0 && !connectedToItself(a.fd, a.port);
        ::close(a.fd);
        finish(a.port, open);
      } else if (now >= a.deadline) {
        ::close(a.fd);
        finish(a.port, false);
      } else {
        still.push_back(a);
      }
    }
    active = std::move(still);
  }
  for (const auto& a : active) ::close(a.fd);
  return scanned;
}

Result<LanProxyTarget> parseLanProxyPath(std::string_view rest) {
  if (rest.empty()) return fail("IP:port required");
  LanProxyTarget t;
  auto slash = rest.find('/');
  t.target = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  if (t.target.find(':') == std::string::npos) return fail("Port required (format: ip:port)");
  return t;
}

std::string rewriteLocation(std::string_view value, std::string_view target) {
  const std::string base = "/lanproxy/" + std::string(target);
  if (value.starts_with("/")) return base + std::string(value);
  const std::string origin = "http://" + std::string(target);
  if (value.starts_with(origin)) return base + std::string(value.substr(origin.size()));
  return std::string(value);
}

bool isDroppedRequestHeader(std::string_view name) {
  return inList(name, {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailers",
                       "Transfer-Encoding", "Upgrade", "Host", "Content-Length", "REMOTE_ADDR", "REMOTE_PORT",
                       "LOCAL_ADDR", "LOCAL_PORT"});
}

bool isRecomputedAnswerHeader(std::string_view name) {
  return inList(name, {"Content-Length", "Connection", "Transfer-Encoding", "X-Content-Type-Options"});
}

bool isLocationHeader(std::string_view name) { return iequals(name, "Location"); }

bool isHeaderSafe(std::string_view name, std::string_view value) {
  auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  return !bad(name) && !bad(value);
}

std::vector<std::string> terminalCandidates() {
  return {"x-terminal-emulator", "xterm", "gnome-terminal", "konsole", "xfce4-terminal"};
}

std::vector<std::string> pingConsoleArgs(std::string_view terminal, const std::string& ip) {
  std::vector<std::string> args;
  if (terminal == "gnome-terminal") args.push_back("--");
  else if (terminal == "xfce4-terminal") args.push_back("-x");
  else args.push_back("-e");
  args.insert(args.end(), {"sh", "-c",
                           "ping -c 500 \"$1\"; echo; echo '[ping finished - press Enter to close]'; read _",
                           "ping-console", ip});
  return args;
}

}  // namespace quorvane::portal::lan
