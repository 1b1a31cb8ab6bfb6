// Standard output as readers of the log see it: a record-keeping socket stands in for
// standard output, so every write the log makes arrives as one record.
#include "util/log.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::log {
namespace {

// Runs `fn` with standard output on a SOCK_SEQPACKET socket and returns the writes it
// made, one string each.
template <typename Fn>
std::vector<std::string> writesOf(Fn fn) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  std::vector<std::string> out;
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) out.emplace_back(buf.data(), n);
  ::close(fds[0]);
  return out;
}

TEST(LogLines, ABurstGoesOutInWholeLinesOfPipeSizedWrites) {
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    lines.push_back("[ROOM RELAY] Delivered message to 12D3KooWPeer" + std::to_string(i) + "...");
    expected += lines.back() + "\n";
  }
  auto writes = writesOf([&] { write_lines(lines); });
  ASSERT_GT(writes.size(), 1u) << "the burst is larger than one pipe write";
  EXPECT_LT(writes.size(), lines.size() / 10) << "lines were not gathered";
  std::string joined;
  for (const auto& w : writes) {
    EXPECT_LE(w.size(), static_cast<std::size_t>(PIPE_BUF));
    EXPECT_TRUE(w.ends_with('\n')) << "a write ends inside a line";
    joined += w;
  }
  EXPECT_EQ(joined, expected);
}

TEST(LogLines, EdgeCases) {
  EXPECT_TRUE(writesOf([] { write_lines({}); }).empty());
  // An empty line is a line; a line longer than one pipe write goes alone and whole.
  const std::string longLine(PIPE_BUF + 100, 'x');
  auto writes = writesOf([&] { write_lines({"a", "", longLine, "b"}); });
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], "a\n\n");
  EXPECT_EQ(writes[1], longLine + "\n");
  EXPECT_EQ(writes[2], "b\n");
  // A single line keeps write_line's form.
  EXPECT_EQ(writesOf([] { write_lines({"one"}); }), writesOf([] { write_line("one"); }));
}


TEST(LogLines, AHoldWritesItsThreadsLinesOnceInOrder) {
  // Held lines (write_line and write_lines alike) go out when the outermost hold ends, in
  // the order given and gathered into pipe-sized writes; `release` writes what is held so
  // far; another thread's lines are never held.
  auto writes = writesOf([] {
    Hold outer;
    write_line("one");
    {
      Hold inner;
      write_lines({"two", "three"});
    }
    write_line("four");
    std::thread([] { write_line("other thread"); }).join();
  });
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "other thread\n");
  EXPECT_EQ(writes[1], "one\ntwo\nthree\nfour\n");

  writes = writesOf([] {
    Hold hold;
    write_line("before");
    hold.release();
    hold.release();  // nothing more held: no empty write
    write_line("after");
  });
  EXPECT_EQ(writes, (std::vector<std::string>{"before\n", "after\n"}));
  // Once the hold has ended, lines go out one write each again.
  EXPECT_EQ(writesOf([] {
              { Hold h; }
              write_line("a");
              write_line("b");
            }),
            (std::vector<std::string>{"a\n", "b\n"}));
}

}  // namespace
}  // namespace quorvane::log
