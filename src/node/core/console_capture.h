#pragma once
// The console ring: a process-wide copy of the last 1000 lines the process wrote to
// standard output, each stamped "[HH:MM:SS] " with the local time of capture.
//
// `InitConsoleCapture` puts a pipe in place of standard output; a reader thread copies
// every byte to the standard output as it was before (a failed write there is ignored)
// and appends the text to the ring. `StopConsoleCapture` puts the standard output back,
// lets the reader pass on what is left and joins it; the process's exit paths call it. Standard error is never captured. Administrators read
// the ring remotely (`GetGlobalConsoleLogs`).
//
// Each piece of text is split on its own: a line that reaches the ring in two reads
// becomes two entries. Empty lines are never added. All functions are thread-safe.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvane::node {

/// Lines the process-wide ring keeps.
inline constexpr std::size_t kGlobalLogMaxLines = 1000;
/// What `GetGlobalConsoleLogs` answers while the ring is empty.
inline constexpr std::string_view kConsoleBufferEmpty = "Console buffer empty. Logs will appear as quorvane runs...";

/// A ring of time-stamped lines. `now` gives the capture time (local time is used).
class ConsoleRing {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit ConsoleRing(std::size_t maxLines = kGlobalLogMaxLines, Clock now = {});

  /// Splits `text` at every "\n", strips trailing "\r"/"\n" runs, skips empty parts and
  /// appends "[HH:MM:SS] part" for each, keeping the last `maxLines`. One lock for the
  /// whole piece, so its lines stay together.
  void capture(std::string_view text);
  /// A copy of the lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::size_t size() const;

 private:
  const std::size_t maxLines_;
  Clock now_;
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;
};

/// Calls `fn` with each non-empty line of `text`: split at every "\n", each part less
/// any run of trailing "\r"/"\n".
void forEachCapturedLine(std::string_view text, const std::function<void(std::string_view)>& fn);

/// The standard output as it was before capture started (for child processes that
/// must outlive this one); STDOUT_FILENO while capture is off.
int originalStdout();

/// "HH:MM:SS" of `t` in local time (24-hour clock).
std::string clockText(std::chrono::system_clock::time_point t);

/// The process-wide ring.
ConsoleRing& globalConsoleRing();

/// Switches capture on. Called first thing at start-up; calls while capture is on do
/// nothing. When the pipe cannot be made it writes "[CONSOLE] Warning: Failed to create
/// pipe for stdout capture" to standard output and captures nothing but `ConsoleLog` text.
void InitConsoleCapture();

/// Switches capture off: standard output is the original one again, the reader passes on
/// what the pipe still holds (without waiting for other holders of its write end, such as
/// child processes) and is joined. Waits at most `timeout` for the reader; false when it
/// did not end in time (stuck writing to a standard output nobody reads), in which case it
/// is left to the end of the process and a later call waits for it again. True when
/// capture was off.
bool StopConsoleCapture(std::chrono::milliseconds timeout);

/// Waits (at most `timeout`) until everything written to standard output so far has been
/// passed on by the reader, so that a process about to end loses none of its output.
void drainConsoleCapture(std::chrono::milliseconds timeout);

/// Appends a piece of text to the process-wide ring.
void captureToGlobalBuffer(std::string_view text);

/// Writes `text` to standard output and appends it to the ring directly as well (while
/// capture is on it so reaches the ring twice).
void ConsoleLogText(std::string_view text);

template <typename... Args>
void ConsoleLog(fmt::format_string<Args...> f, Args&&... args) {
  ConsoleLogText(fmt::format(f, std::forward<Args>(args)...));
}

/// A copy of the process-wide ring, oldest first; the single placeholder line
/// `kConsoleBufferEmpty` while it is empty.
std::vector<std::string> GetGlobalConsoleLogs();

}  // namespace quorvane::node
