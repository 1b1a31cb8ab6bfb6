// The interactive console of an ordinary node against a bootnode: each command's line
// (features not built yet answer with their failure line), exact matching, "quit", and
// the end of the input, after which the portal still answers.

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
namespace json = quorvane::json;

TEST(UiConsole, CommandsAnswerTheirLinesAndEndingLeavesThePortal) {
  Net net;
  auto scratch = scratch_dir("ui_console");
  QNode k = makeQNode(net, scratch, "k", 0x02, 1, 2, true);
  QNode n = makeQNode(net, scratch, "n", 0x51, 1, 11);
  QNode e = makeQNode(net, scratch, "e", 0x52, 1, 12);

  k.start();
  ASSERT_TRUE(k.waitLine("[ADMIN] Bootnode started successfully")) << k.dump();
  n.start(k.addr(), true);
  ASSERT_TRUE(n.waitLine("Interactive mode enabled. Type 'help' for commands.", 30s)) << n.dump();
  ASSERT_TRUE(n.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << n.dump();

  // Each command, then the line it must print (the prompt may stand before it).
  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {"peerid", n.peerId},
      {"nodeinfo", "Peer ID: " + n.peerId},
      {"connectpeer " + k.addr(), "Successfully connected to peer"},
      {"connectpeer not-an-address", "Connection error: failed to connect to peer: "},
      {"mywallet", "EVM Wallet Address: 0x"},
      {"help", "  connectpeer <multiaddr> - Manually connect to a peer"},
      {"join lobby", "Join error: "},
      {"createroom lobby", "Create room error: "},
      {"leave lobby", "Left room: lobby"},
      {"delroom lobby", "Delete room error: "},
      {"msg lobby", "Usage: msg <room> <text>"},
      {"msg lobby two words", "Send error: "},
      {"register alice", "Register error: "},
      {"domains", "Error fetching domains from bootnode: "},
      {"deldomain alice", "Delete error: "},
      {"dm alice", "Usage: dm <domain> <message>"},
      {"dm alice.tovr hello there", "Resolve error: "},
      {"rooms", "rooms"},  // either the gossip cache's list or "No rooms available."
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int before = n.count(c.line);
    if (c.command == "rooms") {
      before = n.count("No rooms available.") + n.count("Available rooms (* = joined):");
      n.command(c.command);
      EXPECT_TRUE(eventually(
          [&] { return n.count("No rooms available.") + n.count("Available rooms (* = joined):") > before; }, 10s));
      continue;
    }
    n.command(c.command);
    EXPECT_TRUE(eventually([&] { return n.count(c.line) > before; }, 40s)) << n.dump();
  }
  EXPECT_GE(n.count("Addrs:"), 2);  // start-up and nodeinfo
  EXPECT_GE(n.count("  quit"), 1);

  // Exact matching: no trimming, no partial words.
  const std::string unknown = "Unknown command. Type 'help' for commands.";
  int unknownBefore = n.count(unknown);
  for (const char* line : {"join", "join ", "peers ", "", "PEERID", "mydomain please"}) n.command(line);
  EXPECT_TRUE(eventually([&] { return n.count(unknown) == unknownBefore + 6; }, 10s)) << n.dump();

  n.command("quit");
  EXPECT_TRUE(n.waitLine("Exiting interactive mode.", 10s)) << n.dump();
  EXPECT_TRUE(eventually([&] { return http("n", "GET", "http://127.0.0.1:8080/api/nodeinfo").status == 200; }, 10s));
  EXPECT_TRUE(n.proc->running());

  // End of input: the console ends without a line; the process and its portal stay.
  std::string line = "printf 'peerid\\n' | exec '" + quorvane_bin().string() + "' -datadir '" + e.base.string() +
                     "' -listenport 54545 -proxy 0 -i -bootstrap '" + k.addr() + "'";
  Proc eof("e", "e", {"sh", "-c", line}, {{"QUORVANE_NAT_PORT_MAPPING", "false"}});
  ASSERT_TRUE(eof.wait_line(e.peerId, 30s));
  EXPECT_TRUE(eventually([&] { return http("e", "GET", "http://127.0.0.1:8080/api/nodeinfo").status == 200; }, 20s));
  EXPECT_TRUE(eof.running());
  EXPECT_EQ(eof.count("Exiting interactive mode."), 0);
  EXPECT_EQ(eof.count("Error reading input"), 0);
}
