#pragma once
// Tagged logging to standard output.
//
// Every line goes to standard output as one write, ending in a newline, so that lines
// from different threads never interleave. The console ring reads standard output
// through its capture pipe; nothing here knows about it. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvane::log {

/// Writes `line` plus a newline to standard output and flushes (or keeps it while a `Hold`
/// of this thread lives).
void write_line(std::string_view line);

/// Writes each of `lines` plus a newline to standard output, in as few writes as keep
/// every write whole for a pipe (PIPE_BUF bytes, ending at a line's end): a burst of
/// lines, one per peer of a fan-out, costs a system call or two instead of one each.
/// Writes nothing for an empty list.
void write_lines(const std::vector<std::string>& lines);

/// Holds this thread's lines while it lives and writes them as one burst (`write_lines`)
/// when it ends, so a handler on a latency-critical path pays for one write, after its
/// work, instead of one write per line before it. Lines keep their order; lines of other
/// threads are not held. Nested holds gather into the outermost one. `release` writes what
/// is held so far (before the thread waits on something that may take long).
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void release();

 private:
  bool outermost_;
};

/// `log::line("[DM] Sent to {}", short_id(peer));`
template <typename... Args>
void line(fmt::format_string<Args...> f, Args&&... args) {
  write_line(fmt::format(f, std::forward<Args>(args)...));
}

/// Writes to standard error with the "2006/01/02 15:04:05 " date prefix of the standard
/// logger; such lines never reach the console ring.
void std_logger(std::string_view line);

/// The first 16 characters of a peer ID (all of it when shorter).
std::string short_id(std::string_view peer_id);
/// `short_id` followed by "...".
std::string short_id_dots(std::string_view peer_id);

/// Text from a peer made safe for a log line: control characters (including CR and LF)
/// become \xNN escapes, so no peer can forge a line.
std::string sanitize(std::string_view peer_text);

}  // namespace quorvane::log
