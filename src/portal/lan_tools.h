#pragma once
// The pieces of the virtual-LAN tools that make no decision about the network: the
// port scan's events and its connection engine, the LAN proxy's path, header and
// Location rules, and the ping console's command line. Thread-safe (no shared state).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quorvane::portal::lan {

inline constexpr int kScanTotalPorts = 65535;
inline constexpr int kScanProgressStep = 1000;
inline constexpr int kScanConcurrency = 500;
inline constexpr auto kScanConnectTimeout = std::chrono::milliseconds(100);

/// Server-sent events of the port scan: "data: " + one JSON object + an empty line.
/// The "ip" text goes through the JSON writer, so any character in it stays inside its
/// string.
std::string scanStartEvent(std::string_view ip);
std::string scanPortEvent(int port);
/// Percent of 65535 with one decimal.
std::string scanProgressEvent(int scanned);
std::string scanCompleteEvent(int scanned);

/// Tries a TCP connection to every port 1-65535 of `host` (a literal address or a name),
/// at most `concurrency` at once, each given `timeout`; a connection that succeeds is
/// closed at once. Calls `onOpen` for each port that accepted (in the order they did) and
/// `onScanned` once per port tried. Stops early when `ctx` ends or a callback returns
/// false; returns the number of ports tried. A host that does not resolve counts every
/// port as tried and closed. Runs on the calling thread.
int scanPorts(const Context& ctx, const std::string& host, int concurrency, std::chrono::milliseconds timeout,
              const std::function<bool(int port)>& onOpen, const std::function<bool()>& onScanned);

/// Where a "/lanproxy/" request goes: "ip:port" and the path ("/" at least).
struct LanProxyTarget {
  std::string target;
  std::string path;
};
/// Splits what follows "/lanproxy/". Errors (answered 400): "IP:port required" for
/// nothing, "Port required (format: ip:port)" for a target without a colon.
Result<LanProxyTarget> parseLanProxyPath(std::string_view rest);
/// A path-absolute Location gets "/lanproxy/<target>" in front, an "http://<target>"
/// one has that prefix replaced by it; anything else passes unchanged.
std::string rewriteLocation(std::string_view value, std::string_view target);
/// Request headers that are not passed on: hop-by-hop ones (any letter case), Host,
/// Content-Length, and the server's own connection notes.
bool isDroppedRequestHeader(std::string_view name);
/// Answer headers that are never copied: Content-Length, Connection and
/// Transfer-Encoding (recomputed for our own answer) and our sandbox headers' names.
bool isRecomputedAnswerHeader(std::string_view name);
/// True for "Location" in any letter case.
bool isLocationHeader(std::string_view name);
/// False when a header's name or value holds CR, LF or NUL.
bool isHeaderSafe(std::string_view name, std::string_view value);

/// Terminal emulators tried for the ping console, in this order.
std::vector<std::string> terminalCandidates();
/// The arguments for `terminal` that run `ping -c 500 <ip>` and keep the window open
/// afterwards. The address is an argument of its own: the shell line only refers to it
/// as "$1".
std::vector<std::string> pingConsoleArgs(std::string_view terminal, const std::string& ip);

}  // namespace quorvane::portal::lan
