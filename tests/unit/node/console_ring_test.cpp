#include "node/core/console_capture.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "node/core/node.h"

namespace quorvane::node {
namespace {

using std::chrono::system_clock;

// 13:04:05 local time today.
system_clock::time_point at(int h, int m, int s) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return system_clock::from_time_t(std::mktime(&tm));
}

TEST(ConsoleRing, SplitsPiecesIntoStampedNonEmptyLines) {
  ConsoleRing ring(1000, [] { return at(13, 4, 5); });
  ring.capture("a\r\nb\n\n");
  ring.capture("\n\r\n");
  ring.capture("no newline at end");
  ring.capture("trailing\r\r\n\r");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"[13:04:05] a", "[13:04:05] b", "[13:04:05] no newline at end",
                                                    "[13:04:05] trailing"}));
}

TEST(ConsoleRing, KeepsTheLastThousandLinesWithTheirOwnTimes) {
  int tick = 0;
  ConsoleRing ring(1000, [&] { return at(0, tick / 60 % 60, tick % 60); });
  for (int i = 0; i < 1001; ++i) {
    tick = i;
    ring.capture(fmt::format("line {}\n", i));
  }
  auto lines = ring.lines();
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "[00:00:01] line 1");
  EXPECT_EQ(lines.back(), fmt::format("[00:{:02}:{:02}] line 1000", 1000 / 60, 1000 % 60));
}

TEST(ConsoleRing, OneReadSplitMidLineGivesTwoEntries) {
  ConsoleRing ring(10, [] { return at(9, 0, 0); });
  ring.capture("half a li");
  ring.capture("ne\n");
  EXPECT_EQ(ring.lines(), (std::vector<std::string>{"[09:00:00] half a li", "[09:00:00] ne"}));
}

TEST(ConsoleCapture, GlobalRingCapturesStdoutButNotStderr) {
  // Before capture the ring holds only what was appended directly.
  auto before = GetGlobalConsoleLogs();
  ASSERT_EQ(before, std::vector<std::string>{std::string(kConsoleBufferEmpty)});

  InitConsoleCapture();
  std::string marker = fmt::format("stdout-marker-{}", ::getpid());
  std::printf("%s\n", marker.c_str());
  std::fprintf(stderr, "stderr-marker\n");
  std::fflush(stdout);
  drainConsoleCapture(std::chrono::seconds(2));

  auto lines = GetGlobalConsoleLogs();
  int banners = 0;
  bool sawMarker = false;
  for (const auto& l : lines) {
    ASSERT_EQ(l.size() > 11 && l[0] == '[' && l[9] == ']' && l[10] == ' ', true) << l;
    banners += l.ends_with("] === Quorvane Console Started ===");
    sawMarker = sawMarker || l.ends_with("] " + marker);
    EXPECT_EQ(l.find("stderr-marker"), std::string::npos);
  }
  // The banner goes to the ring directly and through the pipe.
  EXPECT_EQ(banners, 2);
  EXPECT_TRUE(sawMarker);
}

bool ringHas(const std::string& text) {
  for (const auto& l : GetGlobalConsoleLogs()) {
    if (l.ends_with("] " + text)) return true;
  }
  return false;
}

// Threads of this process named like the capture's reader.
int readerThreads() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "qv:console";
  }
  return n;
}

// The reader count once it reaches `want` (or after a few seconds): a thread names
// itself once it runs, and leaves the process's list a moment after it was joined.
int settledReaderThreads(int want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (readerThreads() != want && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return readerThreads();
}

// A copy of the pipe's write end stays open (as a child process's standard output
// would): the reader must end without the end of the pipe.
TEST(ConsoleCapture, StopPassesOnWhatIsLeftJoinsTheReaderAndRestoresStandardOutput) {
  InitConsoleCapture();
  EXPECT_EQ(settledReaderThreads(1), 1);
  EXPECT_NE(originalStdout(), STDOUT_FILENO);
  int heldWriteEnd = ::dup(STDOUT_FILENO);
  ASSERT_GE(heldWriteEnd, 0);
  std::string last = fmt::format("last-before-stop-{}", ::getpid());
  std::printf("%s\n", last.c_str());  // still in stdio's buffer: the stop flushes it

  ASSERT_TRUE(StopConsoleCapture(std::chrono::seconds(5)));
  EXPECT_TRUE(ringHas(last));
  EXPECT_EQ(settledReaderThreads(0), 0);
  EXPECT_EQ(originalStdout(), STDOUT_FILENO);
  std::string after = fmt::format("after-stop-{}", ::getpid());
  std::printf("%s\n", after.c_str());
  std::fflush(stdout);
  EXPECT_FALSE(ringHas(after));
  EXPECT_TRUE(StopConsoleCapture(std::chrono::seconds(0)));  // already off

  // Capture can start again, and the next stop ends that reader too.
  InitConsoleCapture();
  std::string again = fmt::format("captured-again-{}", ::getpid());
  std::printf("%s\n", again.c_str());
  ASSERT_TRUE(StopConsoleCapture(std::chrono::seconds(5)));
  EXPECT_TRUE(ringHas(again));
  EXPECT_EQ(settledReaderThreads(0), 0);
  ::close(heldWriteEnd);
}

TEST(NodeLogRing, StartsWithTheBannerAndKeepsAThousandLines) {
  Node n;
  n.InitLogCapture();
  {
    std::shared_lock lock(n.logBufferMu);
    ASSERT_EQ(n.logBuffer.size(), 1u);
    EXPECT_TRUE(n.logBuffer[0].ends_with("] === Quorvane Console Started ==="));
  }
  for (int i = 0; i < 1200; ++i) n.captureLog(fmt::format("l{}\n", i));
  std::shared_lock lock(n.logBufferMu);
  ASSERT_EQ(n.logBuffer.size(), 1000u);
  EXPECT_TRUE(n.logBuffer.back().ends_with("] l1199"));
}

}  // namespace
}  // namespace quorvane::node
