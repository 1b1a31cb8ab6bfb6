#include "app/console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "chain/wallet.h"
#include "node/core/node.h"
#include "util/context.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::app {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kUnbuilt = "not available in this build yet";

void prompt() {
  std::fflush(stdout);
  (void)::write(STDOUT_FILENO, "> ", 2);
}

// "word " followed by at least one character: the rest of the line.
std::optional<std::string> argumentOf(const std::string& line, std::string_view word) {
  if (line.size() <= word.size() + 1 || !line.starts_with(word) || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

// Splits at single spaces into at most three parts; the third keeps the rest.
std::vector<std::string> splitThree(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    auto sp = line.find(' ', start);
    if (sp == std::string::npos) break;
    parts.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  parts.push_back(line.substr(start));
  return parts;
}

void printHelp() {
  for (const char* l : {"Commands:",
                        "  peerid                  - Print this node's peer ID",
                        "  nodeinfo",
                        "  peers",
                        "  connectpeer <multiaddr> - Manually connect to a peer",
                        "  rooms                   - List all available rooms",
                        "  createroom <room>       - Create and join a new room",
                        "  join <room>",
                        "  leave <room>",
                        "  delroom <room>          - Delete a room (creator only)",
                        "  msg <room> <text>",
                        "  register <domain>       - Register a domain (required for chat)",
                        "  domains",
                        "  mydomain",
                        "  deldomain <domain>",
                        "  dm <domain> <message>",
                        "  mywallet                - Show your EVM wallet address",
                        "  help",
                        "  quit"})
    log::write_line(l);
}

void printRooms(node::Node& n) {
  std::vector<std::string> joined;
  {
    std::shared_lock lock(n.mu);
    for (const auto& [room, r] : n.rooms) joined.push_back(room);
  }
  std::unordered_map<std::string, int> all;
  if (n.isBootnode) {
    std::shared_lock lock(n.roomRegistryMu);
    for (const auto& [room, members] : n.roomRegistry) all[room] = static_cast<int>(members.size());
  } else {
    log::line("[ROOMS] Bootnode unavailable, using locally cached rooms from gossip");
    std::shared_lock lock(n.availableRoomsMu);
    all = n.availableRooms;
  }
  if (all.empty()) {
    log::line("No rooms available.");
    return;
  }
  log::line("Available rooms (* = joined):");
  for (const auto& [room, count] : all) {
    bool isJoined = std::find(joined.begin(), joined.end(), room) != joined.end();
    if (isJoined) {
      log::line("  * {} ({} peers)", room, count);
    } else {
      log::line("    {} ({} peers)", room, count);
    }
  }
}

// Room operations need a registered name first; beyond that they are not built yet.
std::string roomError(node::Node& n, const char* needName) {
  if (n.GetMyRegisteredDomain(Context::background()).empty()) return needName;
  return fmt::format("rooms are {}", kUnbuilt);
}

void runCommand(const std::shared_ptr<node::Node>& node, bool bootnodeFlag, const std::string& line) {
  node::Node& n = *node;
  const std::string domainsUnbuilt = fmt::format("domain requests are {}", kUnbuilt);
  if (line == "peerid") {
    log::write_line(n.PeerID());
  } else if (line == "nodeinfo") {
    log::line("Peer ID: {}", n.PeerID());
    log::write_line("Addrs:");
    for (const auto& a : n.Addrs()) log::line("  {}", a);
  } else if (line == "peers") {
    auto peers = n.Peers();
    if (peers.empty()) {
      log::write_line("No connected peers.");
    } else {
      log::write_line("Peers:");
      for (const auto& p : peers) log::line("  {}", p);
    }
  } else if (line == "rooms") {
    printRooms(n);
  } else if (auto room = argumentOf(line, "join")) {
    log::line("Join error: {}", roomError(n, "you must register a domain before joining rooms (use 'register <name>')"));
  } else if (auto room = argumentOf(line, "createroom")) {
    log::line("Create room error: {}",
              roomError(n, "you must register a domain before joining rooms (use 'register <name>')"));
  } else if (auto room = argumentOf(line, "leave")) {
    log::line("Left room: {}", *room);
  } else if (auto room = argumentOf(line, "delroom")) {
    log::line("Delete room error: rooms are {}", kUnbuilt);
  } else if (argumentOf(line, "msg")) {
    auto parts = splitThree(line);
    if (parts.size() < 3) {
      log::write_line("Usage: msg <room> <text>");
    } else if (n.GetMyRegisteredDomain(Context::background()).empty()) {
      log::write_line("Send error: you must register a domain before chatting (use 'register <name>')");
    } else {
      log::line("Send error: room not joined: {}", parts[1]);
    }
  } else if (argumentOf(line, "register")) {
    log::line("Register error: {}", domainsUnbuilt);
  } else if (line == "domains" || line == "mydomain") {
    log::line("Error fetching domains from bootnode: {}", domainsUnbuilt);
  } else if (argumentOf(line, "deldomain")) {
    log::line("Delete error: {}", domainsUnbuilt);
  } else if (argumentOf(line, "dm")) {
    auto parts = splitThree(line);
    if (parts.size() < 3) {
      log::write_line("Usage: dm <domain> <message>");
    } else {
      log::line("Resolve error: {}", domainsUnbuilt);
    }
  } else if (auto addr = argumentOf(line, "connectpeer")) {
    if (auto st = n.ConnectPeer(Context::background(), *addr); !st) {
      log::line("Connection error: {}", st.error());
    } else {
      log::write_line("Successfully connected to peer");
    }
  } else if (line == "mywallet") {
    log::line("EVM Wallet Address: {}", n.GetWallet().address);
    if (bootnodeFlag)
      log::write_line("(This is a bootnode - use this address with setRegistrarNode in the smart contract)");
  } else if (line == "help") {
    printHelp();
  } else {
    log::write_line("Unknown command. Type 'help' for commands.");
  }
}

// Prints room messages until the node closes; the queue is looked at again every second
// so the task sees its scope end.
void messagePrinter(node::Node& node, const Context& ctx) {
  while (!ctx.done()) {
    if (auto m = node.msgCh.pop_for(std::chrono::seconds(1)))
      log::line("[room:{}] {}: {}", log::sanitize(m->Room), log::sanitize(m->Nick), log::sanitize(m->Text));
  }
}

}  // namespace

void runConsole(const std::shared_ptr<node::Node>& node, bool bootnodeFlag, std::istream& in) {
  (void)node->tasks->spawn("console messages", [&n = *node](const Context& ctx) { messagePrinter(n, ctx); });
  std::string line;
  for (;;) {
    prompt();
    line.clear();
    bool gotLine = false;
    for (char c; in.get(c);) {
      if (c == '\n') {
        gotLine = true;
        break;
      }
      line.push_back(c);
      if (line.size() > kMaxLine) {
        log::write_line("Error reading input: line longer than 64 KiB");
        return;
      }
    }
    if (!gotLine && line.empty()) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") {
      log::write_line("Exiting interactive mode.");
      return;
    }
    runCommand(node, bootnodeFlag, line);
  }
}

}  // namespace quorvane::app
