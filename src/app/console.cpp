#include "app/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chain/wallet.h"
#include "node/core/node.h"
#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::app {

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::string_view kUnbuilt = "not available in this build yet";
// A manual dial gives up after this long, so a dead address never stalls the console.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Every network wait has a deadline, the console's direct messages too.
constexpr auto kConsoleSendTimeout = std::chrono::seconds(30);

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

// Console room calls have no caller deadline of their own; a silent bootnode must not
// hold the prompt for ever.
constexpr auto kRoomCallTimeout = std::chrono::seconds(30);

void printRooms(node::Node& n) {
  auto joined = n.Rooms();
  auto all = n.ListAllRooms(Context::background().with_timeout(kRoomCallTimeout)).value_or(std::unordered_map<std::string, int>{});
  if (all.empty()) {
    log::write_line("No rooms available.");
    return;
  }
  log::write_line("Available rooms (* = joined):");
  for (const auto& [room, count] : all) {
    bool isJoined = std::find(joined.begin(), joined.end(), room) != joined.end();
    if (isJoined) {
      log::line("  * {} ({} peers)", room, count);
    } else {
      log::line("    {} ({} peers)", room, count);
    }
  }
}

// "dm": a peer ID is used as it is, anything else is looked up as a name.
void sendDirectMessage(node::Node& n, const std::string& target, const std::string& text) {
  std::string peer = target;
  std::string shown = target;
  if (!p2p::PeerId::parse(target)) {
    auto owner = n.ResolveDomain(target);
    if (!owner) {
      log::line("Resolve error: {}", owner.error());
      return;
    }
    peer = *owner;
    shown = target + ".tovr";
  }
  if (auto st = n.SendDirect(Context::background().with_timeout(kConsoleSendTimeout), peer, text); !st) {
    log::line("Failed to send DM to {}: {}", shown, st.error());
  } else {
    log::line("Sent DM to {} ({})", shown, peer);
  }
}

// A name write waits for the bootnode's contract write and its receipt.
Context domainWriteContext() { return Context::background().with_timeout(std::chrono::seconds(150)); }

// "domains" lists every name; "mydomain" only the node's own.
void printDomains(node::Node& n, bool ownOnly) {
  auto r = n.SendDomainRequest(Context::background().with_timeout(std::chrono::seconds(30)), "list", "");
  if (!r) {
    log::line("Error fetching domains from bootnode: {}", r.error());
    return;
  }
  const auto all = r->Domains.value_or(std::map<std::string, std::string>{});
  if (ownOnly) {
    bool any = false;
    for (const auto& [name, owner] : all) {
      if (owner != n.PeerID()) continue;
      log::line("Your registered domain: {}", log::sanitize(name));
      any = true;
    }
    if (!any) log::write_line("No domain registered for this node.");
    return;
  }
  if (all.empty()) {
    log::write_line("No domains registered.");
    return;
  }
  log::write_line("Registered domains:");
  for (const auto& [name, owner] : all) log::line("  {} -> {}", log::sanitize(name), log::sanitize(owner));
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
    if (auto st = n.JoinRoom(Context::background(), *room); !st) {
      log::line("Join error: {}", st.error());
    } else {
      log::line("Joined room: {}", *room);
    }
  } else if (auto room = argumentOf(line, "createroom")) {
    if (auto st = n.JoinRoom(Context::background(), *room); !st) {
      log::line("Create room error: {}", st.error());
    } else {
      log::line("Created and joined room: {}", *room);
    }
  } else if (auto room = argumentOf(line, "leave")) {
    n.LeaveRoom(*room);
    log::line("Left room: {}", *room);
  } else if (auto room = argumentOf(line, "delroom")) {
    if (auto st = n.DeleteRoom(Context::background().with_timeout(kRoomCallTimeout), *room); !st) {
      log::line("Delete room error: {}", st.error());
    } else {
      log::line("Room {} deleted successfully", *room);
    }
  } else if (argumentOf(line, "msg")) {
    auto parts = splitThree(line);
    if (parts.size() < 3) {
      log::write_line("Usage: msg <room> <text>");
    } else if (auto st = n.Send(Context::background(), parts[1], parts[2]); !st) {
      log::line("Send error: {}", st.error());
    }
  } else if (auto name = argumentOf(line, "register")) {
    if (auto r = n.SendDomainRequest(domainWriteContext(), "register", std::string(*name)); !r) {
      log::line("Register error: {}", r.error());
    } else {
      log::line("You have successfully registered domain {}.tovr", log::sanitize(*name));
    }
  } else if (line == "domains" || line == "mydomain") {
    printDomains(n, line == "mydomain");
  } else if (auto name = argumentOf(line, "deldomain")) {
    if (auto r = n.SendDomainRequest(domainWriteContext(), "delete", std::string(*name)); !r) {
      log::line("Delete error: {}", r.error());
    } else {
      log::line("Domain {}.tovr deleted.", log::sanitize(*name));
    }
  } else if (argumentOf(line, "dm")) {
    auto parts = splitThree(line);
    if (parts.size() < 3) {
      log::write_line("Usage: dm <domain> <message>");
    } else {
      sendDirectMessage(n, parts[1], parts[2]);
    }
  } else if (auto addr = argumentOf(line, "connectpeer")) {
    if (auto st = n.ConnectPeer(Context::background().with_timeout(kConnectTimeout), *addr); !st) {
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
    if (in.bad()) {
      log::line("Error reading input: {}", std::strerror(errno != 0 ? errno : EIO));
      return;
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
