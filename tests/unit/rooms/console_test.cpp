// The console's room commands and its message printer, on a node without bootnodes.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "app/console.h"
#include "room_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

// Standard output goes to a file while this lives, so a test can watch what was printed.
class StdoutToFile {
 public:
  StdoutToFile() : path_(freshDir("console") / "out.txt") {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string text() const {
    std::fflush(stdout);
    return readText(path_);
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// The console's own lines: prompts stripped, the background discovery's log lines left out.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    while (l.starts_with("> ")) l.erase(0, 2);
    if (!l.empty() && !l.starts_with("[ROOM] ")) out.push_back(l);
  }
  return out;
}

TEST(ConsoleRooms, CommandLines) {
  auto n = makeRoomNode("console", false, true, "alice");
  {
    std::unique_lock lock(n->availableRoomsMu);
    n->availableRooms = {{"lobby", 2}};
  }
  std::string printed;
  {
    StdoutToFile out;
    std::istringstream in(
        "join\njoin \njoin lobby\ncreateroom two words\nmsg lobby\nmsg lobby hello there\nmsg elsewhere hi\n"
        "rooms\nleave never-joined\nleave lobby\ndelroom lobby\nquit\n");
    app::runConsole(n, false, in);
    printed = out.text();
  }
  const auto lines = linesOf(printed);
  const std::vector<std::string> expected = {
      "Unknown command. Type 'help' for commands.",
      "Unknown command. Type 'help' for commands.",
      "Joined room: lobby",
      "Created and joined room: two words",
      "Usage: msg <room> <text>",
      "Send error: room not joined: elsewhere",
      "[ROOMS] Bootnode unavailable, using locally cached rooms from gossip",
      "Available rooms (* = joined):",
      "  * lobby (2 peers)",
      "Left room: never-joined",
      "Left room: lobby",
      "Delete room error: no bootnode available: no bootnodes available",
      "Exiting interactive mode.",
  };
  EXPECT_EQ(lines, expected) << printed;
  auto history = n->GetRoomMessages("lobby");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].Message, "hello there");
}

TEST(ConsoleRooms, WithoutANameOrRoomsAndThePrinter) {
  auto n = makeRoomNode("console-noname", false, true);
  std::string printed;
  {
    StdoutToFile out;
    std::istringstream in("join lobby\ncreateroom lobby\nmsg lobby hi\nrooms\n");
    app::runConsole(n, false, in);
    n->handOnRoomMessage(Message{"lobby", "bob", "hi\nforged line", "B"});
    (void)waitUntil([&] { return out.text().find("[room:lobby]") != std::string::npos; });
    printed = out.text();
  }
  const std::vector<std::string> expected = {
      "Join error: you must register a domain before joining rooms (use 'register <name>')",
      "Create room error: you must register a domain before joining rooms (use 'register <name>')",
      "Send error: you must register a domain before chatting (use 'register <name>')",
      "[ROOMS] Bootnode unavailable, using locally cached rooms from gossip",
      "No rooms available.",
      "[room:lobby] bob: hi\\x0aforged line",
  };
  EXPECT_EQ(linesOf(printed), expected) << printed;
}

}  // namespace
}  // namespace quorvane::node
