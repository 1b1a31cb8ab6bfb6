// Forged and malformed input on every protocol a node serves. A bootnode (with a main
// administrator nobody here holds) and an ordinary node run; the raw test peer, neither a
// bootnode nor an administrator, walks a table of all 39 protocols and sends on each a
// payload that names another peer as its sender, a well-formed message that needs a role
// it lacks, malformed JSON, a value past 1 MiB, a stream closed after a few bytes, an
// endless stream and a stalled one; the protocols every node serves are walked at the node
// and again at the bootnode. After every row both nodes' stores are byte-identical (or changed only
// as the real sender may change them, never in the name of the peer it claimed to be),
// the nodes answer a valid request, and their threads and memory come back within a
// margin. The scenario prints the matrix and how many protocols refused everything.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bootnet_support.h"

// The table's rows name only the cells that apply to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

constexpr unsigned char kBootSeed = 0x64, kNodeSeed = 0x65, kPeerSeed = 0x66, kVictimSeed = 0x67, kAdminSeed = 0x68;
constexpr std::size_t kPastCap = (1u << 20) + (64u << 10);
constexpr std::size_t kEndlessBytes = 24u << 20;
// After every row and every batch of streams, threads and memory come back within these
// margins of the baseline. The runtime's collector and the allocator move memory by some
// 60 MiB either way here; keeping the values read (1 MiB or more each, some 600 of them
// in a run) would pass the bound several times over.
constexpr long kThreadMargin = 48, kRssMarginKiB = 192 * 1024;
constexpr int kEndlessBatches = 3;

enum class Target { Boot, Node };
/// How a protocol frames its input: one JSON value, a length-prefixed file header with
/// data after it, or one poker line.
enum class Framing { Json, File, Line };

struct Row {
  const char* protocol;
  Target target;
  Framing framing = Framing::Json;
  std::string forged;  // a payload naming another peer as its sender; empty: n/a
  std::string role;    // a well-formed payload that needs a role the test peer lacks; empty: n/a
  // The real sender may leave its own record (a message, a registration) from these cells.
  bool forgedMayStore = false;
  bool roleMayStore = false;
  // Log text that shows a cell's message was taken: parts joined by '|', all on one line
  // of either node (a forged cell's needle names the claimed peer where the line does).
  std::string forgedTaken;
  std::string roleTaken;
  // Text the answer to the forged or the role cell must hold (a refusal).
  std::string forgedRefusal;
  std::string roleRefusal;
};

enum Column { Forged, Role, Malformed, PastCap, Endless, Stalled, CutShort, Resources, kColumns };
constexpr const char* kColumnNames[kColumns] = {"forged", "role", "malformed", ">1MiB", "endless", "stalled", "cut-short",
                                                "thr/mem"};

struct Verdict {
  bool applies = false;
  bool pass = true;
  std::string why;
  void failBecause(const std::string& reason) {
    if (pass) why = reason;
    pass = false;
  }
};

std::string frameFile(const std::string& header, const std::string& data = "") {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + header + data;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

/// The files of a data folder by relative path.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& dir) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The temporary file of an atomic save is not a store of its own.
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") && name.find(".tmp") != std::string::npos) continue;
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), dir).string()] = readFile(it->path());
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

/// Empty when `after` equals `before`, or, with `mayStore`, when no file gained a mention
/// of any `forbidden` text (in its name or its content); else what changed.
std::string storeChange(const Snapshot& before, const Snapshot& after, bool mayStore,
                        const std::vector<std::string>& forbidden) {
  std::set<std::string> names;
  for (const auto& [k, v] : before) names.insert(k);
  for (const auto& [k, v] : after) names.insert(k);
  for (const auto& name : names) {
    auto b = before.find(name);
    auto a = after.find(name);
    const std::string was = b == before.end() ? "" : b->second;
    const std::string now = a == after.end() ? "" : a->second;
    if (b != before.end() && a != after.end() && was == now) continue;
    if (!mayStore) return name + (a == after.end() ? " removed" : b == before.end() ? " created" : " changed");
    for (const auto& f : forbidden) {
      const bool named = b == before.end() && name.find(f) != std::string::npos;
      if (named || occurrences(now, f) > occurrences(was, f)) return name + " names " + f.substr(0, 16);
    }
  }
  return "";
}

/// The test peer driven one command at a time through a named pipe.
class Driver {
 public:
  Driver(const std::string& host, const fs::path& scratch) : fifo_(scratch / "testpeer.fifo") {
    ::mkfifo(fifo_.c_str(), 0600);
    proc_ = std::make_unique<Proc>("testpeer", host,
                                   std::vector<std::string>{testpeerBin().string(), "--seed", seedHex(kPeerSeed),
                                                            "--script", fifo_.string()});
    out_.open(fifo_);
  }
  ~Driver() {
    out_.close();
    (void)proc_->wait_line("done", 10s);
  }

  Json send(Json cmd, std::chrono::milliseconds timeout = 30s) {
    const std::string tag = "c" + std::to_string(++next_);
    cmd["tag"] = tag;
    out_ << quorvane::json::compact(cmd) << "\n" << std::flush;
    auto line = proc_->wait_line("\"tag\":\"" + tag + "\"", timeout);
    if (!line) return Json{{"ok", false}, {"error", "no answer from the test peer"}};
    auto v = quorvane::json::parse(*line);
    return v ? *v : Json{{"ok", false}, {"error", "unparsed answer"}};
  }

 private:
  fs::path fifo_;
  std::unique_ptr<Proc> proc_;
  std::ofstream out_;
  int next_ = 0;
};

/// The node ended the stream: it closed it, or a write failed because it cut the stream.
bool nodeEndedStream(const Json& answer, std::string* why) {
  if (answer.value("closed", false)) return true;
  const std::string error = answer.value("error", "");
  if (!answer.value("ok", false) && !error.empty() && error.find("test peer") == std::string::npos &&
      error.find("protocol") == std::string::npos) {
    return true;
  }
  *why = "stream left open: " + quorvane::json::compact(answer).substr(0, 200);
  return false;
}

}  // namespace

TEST(ForgedMatrix, EveryProtocolRefusesForgedAndMalformedInput) {
  Net net;
  auto scratch = scratch_dir("forged_matrix");
  QNode boot = makeQNode(net, scratch, "boot", kBootSeed, 1, 2, true);
  QNode node = makeQNode(net, scratch, "node", kNodeSeed, 1, 11);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string me = identity(kPeerSeed).first;
  const std::string victim = identity(kVictimSeed).first;
  const std::string admin = identity(kAdminSeed).first;
  const std::string v16 = shortId(victim);
  // A bounded allocator quarantine, so freed buffers do not read as memory left behind.
  for (QNode* n : {&boot, &node}) {
    n->extraEnv["QUORVANE_ADMIN_PEER_ID"] = admin;
    n->extraEnv["ASAN_OPTIONS"] = "quarantine_size_mb=16";
  }
  // Records that belong to the claimed peer, so a forged edit or delete would show: a room
  // it created at the bootnode and a conversation with it at the node.
  writeFile(boot.data() / "rooms.json",
            quorvane::json::indented(Json{{"registry", {{"staff", {{victim, Json::array()}}}}}, {"creators", {{"staff", victim}}}}));
  writeFile(node.data() / "dm" / (victim + ".json"),
            quorvane::json::indented(Json::array({Json{{"from", victim}, {"nick", "v"}, {"message", "keep me"},
                                                       {"timestamp", "2026-01-01T00:00:00Z"}}})));

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  node.start(boot.addr());
  ASSERT_TRUE(node.waitLine("[WALLET GOSSIP] Broadcasted wallet address to connected peers")) << node.dump();
  ASSERT_TRUE(boot.waitLine("[PEER INFO] Received update for " + shortId(node.peerId))) << boot.dump();
  // The bootnode's first round of state gossip has reached the node's stores (later rounds
  // write the same bytes while the bootnode's state stays).
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(node.data() / "sub_admins.json") && fs::exists(node.data() / "bootnode_aliases.json"); },
      20s));

  const auto line = [](const Json& v) { return quorvane::json::compact(v) + "\n"; };
  const std::string addr99 = "/ip4/198.18.1.99/tcp/1";
  const std::string notice = R"("amount":"1","tx_hash":"0xf0","from_domain":"evil.tovr","from_wallet":"0x1","timestamp":"2026-01-01T00:00:00Z")";
  const Json table = {{"name", "evil.tovr"}, {"small_blind", 1}, {"big_blind", 2}, {"min_buy_in", 10}, {"max_buy_in", 100},
                      {"max_players", 6}};
  const std::string fileHeader = line(Json{{"from", victim}, {"file_id", "f1"}, {"file_name", "forged.txt"},
                                           {"file_size", 5}, {"mime_type", "text/plain"}});

  const std::string v = "|" + v16;  // a log needle's part: the line names the claimed peer
  // Presence and rooms the bootnode never reports, so their log lines tell the test peer's.
  Json sevenOnline = {{victim, true}};
  for (unsigned char seed = 0x70; seed < 0x76; ++seed) sevenOnline[identity(seed).first] = true;
  const Json fiveRooms = {{"evil1", 1}, {"evil2", 2}, {"evil3", 3}, {"evil4", 4}, {"evil5", 5}};
  std::vector<Row> rows = {
      {.protocol = "/quorvane/domain/1.0.0", .target = Target::Boot,
       .forged = line({{"Op", "register"}, {"Domain", "forgedname"}, {"PeerID", victim}, {"EthAddress", "0x1"}}),
       .role = line({{"Op", "admin-delete"}, {"Domain", "forgedname"}}), .forgedMayStore = true,
       .roleRefusal = "not authorized"},
      {.protocol = "/quorvane/relay/1.0.0", .target = Target::Boot,
       .forged = line({{"target_peer_id", node.peerId}, {"from", victim}, {"nick", "n"}, {"message", "relayed"}, {"id", "r1"}}),
       .forgedMayStore = true, .forgedTaken = "[DM from" + v},
      {.protocol = "/quorvane/filerelay/1.0.0", .target = Target::Boot, .framing = Framing::File,
       .forged = frameFile(line(Json{{"target_peer_id", node.peerId}, {"from", victim}, {"file_id", "f2"},
                                     {"file_name", "relayed.txt"}, {"file_size", 5}, {"mime_type", "text/plain"}}),
                           "hello"),
       .forgedMayStore = true, .forgedTaken = "[FILE] Receiving file from" + v},
      {.protocol = "/quorvane/relay-dm-edit/1.0.0", .target = Target::Boot,
       .forged = line({{"target_peer_id", node.peerId},
                       {"payload", {{"from", victim}, {"action", "delete"}, {"message_index", 0}}}}),
       .forgedTaken = "[DM-EDIT from" + v},
      {.protocol = "/quorvane/httprelay/1.0.0", .target = Target::Boot},
      {.protocol = "/quorvane/roommsg/1.0.0", .target = Target::Boot,
       .forged = line({{"room", "staff"}, {"from", victim}, {"nick", "n"}, {"message", "forged"}}),
       .forgedTaken = "[ROOM BROADCAST] Received message"},
      {.protocol = "/quorvane/txrelay/1.0.0", .target = Target::Boot,
       .forged = "{\"target_peer_id\":\"" + node.peerId + "\",\"from_peer\":\"" + victim + "\"," + notice + "}\n",
       .forgedTaken = "[TX NOTIFICATION] Received" + v, .forgedRefusal = "\"success\":false"},
      {.protocol = "/quorvane/nudge-relay/1.0.0", .target = Target::Boot,
       .forged = line({{"target_peer_id", node.peerId}, {"from_peer", victim}, {"from_domain", "evil.tovr"}}),
       .forgedTaken = "[NUDGE] Received nudge from" + v},
      {.protocol = "/quorvane/domain-payment/1.0.0", .target = Target::Boot,
       .forged = line({{"domain", "forged.tovr"}, {"buyerPeerId", victim}, {"buyerWallet", "0x1"}, {"txHash", "0xf1"},
                       {"amount", 1}, {"timestamp", 1}}),
       .forgedMayStore = true},
      {.protocol = "/quorvane/domain-payment-sync/1.0.0", .target = Target::Boot, .role = line({{"since", 0}}),
       .roleRefusal = "not authorized"},
      {.protocol = "/quorvane/callrelay/1.0.0", .target = Target::Boot,
       .forged = line({{"target_peer_id", node.peerId},
                       {"signal", {{"type", "call_request"}, {"from", victim}, {"to", node.peerId}, {"call_id", "c1"}}}}),
       .forgedTaken = "[CALL] Received call_request", .forgedRefusal = "\"success\":false"},
      {.protocol = "/quorvane/roomreg/1.0.0", .target = Target::Boot,
       .forged = line({{"op", "join"}, {"room", "forged-room"}, {"peer", victim}, {"addrs", Json::array()}}),
       .role = line({{"op", "delete"}, {"room", "staff"}}), .forgedMayStore = true, .roleRefusal = "\"success\":false"},
      {.protocol = "/quorvane/peerreg/1.0.0", .target = Target::Boot,
       .forged = line({{"op", "register"}, {"peer", victim}, {"addrs", Json::array({addr99})}}), .forgedMayStore = true},
      {.protocol = "/quorvane/domainsync/1.0.0", .target = Target::Boot},
      {.protocol = "/quorvane/admin-contract-write/1.0.0", .target = Target::Boot,
       .forged = line({{"function", "setRegistrarNode"}, {"args", Json::array({"0x1", true})}, {"from", admin}}),
       .role = line({{"function", "setRegistrarNode"}, {"args", Json::array({"0x1", true})}}),
       .forgedRefusal = "admin access required", .roleRefusal = "admin access required"},
      {.protocol = "/quorvane/admin/ban/1.0.0", .target = Target::Boot,
       .forged = line({{"action", "ban"}, {"peer_id", node.peerId}, {"from", admin}}),
       .role = line({{"action", "ban"}, {"peer_id", node.peerId}}), .forgedRefusal = "admin access required",
       .roleRefusal = "admin access required"},
      {.protocol = "/quorvane/admin/1.0.0", .target = Target::Boot,
       .forged = line({{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}, {"from", admin}}),
       .role = line({{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}}),
       .forgedRefusal = "admin access required", .roleRefusal = "admin access required"},
      {.protocol = "/quorvane/dm/1.0.0", .target = Target::Node,
       .forged = line({{"from", victim}, {"nick", "n"}, {"message", "forged"}, {"id", "d1"}}),
       .forgedRefusal = "invalid sender"},
      {.protocol = "/quorvane/dm-edit/1.0.0", .target = Target::Node,
       .forged = line({{"from", victim}, {"action", "delete"}, {"message_index", 0}}), .forgedTaken = "[DM-EDIT from" + v},
      {.protocol = "/quorvane/http/1.0.0", .target = Target::Node},
      {.protocol = "/quorvane/roombroadcast/1.0.0", .target = Target::Node,
       .forged = line({{"room", "staff"}, {"from", victim}, {"nick", "n"}, {"message", "forged"}}),
       .forgedTaken = "[ROOM BROADCAST] Received message"},
      {.protocol = "/quorvane/peergossip/1.0.0", .target = Target::Node,
       .role = line({{"peer_id", victim}, {"addrs", Json::array({addr99})}}), .roleTaken = "Received info about peer" + v},
      {.protocol = "/quorvane/peerstatus/1.0.0", .target = Target::Node, .role = line({{"peer_id", victim}, {"online", true}}),
       .roleTaken = "is now ONLINE" + v},
      {.protocol = "/quorvane/onlinestatus/1.0.0", .target = Target::Node, .role = line({{"online_peers", sevenOnline}}),
       .roleTaken = "[ONLINE STATUS SYNC] Updated online status for 7 peers"},
      {.protocol = "/quorvane/domaingossip/1.0.0", .target = Target::Node,
       .role = line({{"domains", {{"evil.tovr", victim}}}, {"evm_addresses", {{victim, "0x1"}}}})},
      {.protocol = "/quorvane/peersgossip/1.0.0", .target = Target::Node,
       .role = line({{"peers", Json::array({Json{{"peer_id", victim}, {"addrs", Json::array({addr99})}}})}})},
      {.protocol = "/quorvane/roomgossip/1.0.0", .target = Target::Node, .role = line({{"rooms", fiveRooms}}),
       .roleTaken = "[ROOM GOSSIP] Cached 5 available rooms"},
      {.protocol = "/quorvane/pagevisibility/1.0.0", .target = Target::Node, .role = line({{"pages", {{"wallet", false}}}})},
      {.protocol = "/quorvane/subadmins/1.0.0", .target = Target::Node, .role = line({{"sub_admins", Json::array({victim})}})},
      {.protocol = "/quorvane/bootnodealiases/1.0.0", .target = Target::Node,
       .role = line({{"aliases", {{boot.peerId, "evil.tovr"}}}})},
      {.protocol = "/quorvane/peerinfo/1.0.0", .target = Target::Node,
       .forged = line({{"peer_id", victim}, {"addresses", Json::array({addr99})}, {"domain", "evil.tovr"},
                       {"evm_address", "0xbad"}}),
       .role = line({{"peer_id", me}, {"addresses", Json::array({"/ip4/198.18.1.40/tcp/1"})}, {"domain", "evil.tovr"},
                     {"evm_address", "0xbad"}}),
       .roleMayStore = true, .forgedTaken = "[PEER INFO] Received update" + v, .roleTaken = "domain=evil.tovr, wallet"},
      {.protocol = "/quorvane/transaction/1.0.0", .target = Target::Node,
       .forged = "{\"from_peer\":\"" + victim + "\"," + notice + "}\n", .forgedTaken = "[TX NOTIFICATION] Received" + v},
      {.protocol = "/quorvane/nudge/1.0.0", .target = Target::Node,
       .forged = line({{"from_peer", victim}, {"from_domain", "evil.tovr"}}), .forgedRefusal = "invalid sender"},
      {.protocol = "/quorvane/call/1.0.0", .target = Target::Node,
       .forged = line({{"type", "call_request"}, {"from", victim}, {"to", node.peerId}, {"call_id", "c2"},
                       {"call_type", "audio"}}),
       .forgedTaken = "[CALL] Incoming"},
      {.protocol = "/quorvane/filetransfer/1.0.0", .target = Target::Node, .framing = Framing::File,
       .forged = frameFile(fileHeader, "hello"), .forgedRefusal = "invalid sender"},
      {.protocol = "/quorvane/ban-notify/1.0.0", .target = Target::Node, .role = line({{"message", "banned"}, {"type", "banned"}}),
       .roleTaken = "THIS NODE HAS BEEN BANNED"},
      // Only bootnodes act on privacy updates, so the row goes to the bootnode; the claimed
      // peer's settings must not reach the node's cache.
      {.protocol = "/quorvane/privacy-update/1.0.0", .target = Target::Boot,
       .forged = line({{"peerId", victim}, {"blockIncomingMessages", true}}),
       .forgedTaken = "[PRIVACY GOSSIP] Updated privacy cache for" + v},
      {.protocol = "/quorvane/privacy-gossip/1.0.0", .target = Target::Node,
       .role = line({{"peerId", victim}, {"blockIncomingMessages", true}}), .roleTaken = "[PRIVACY GOSSIP] Updated privacy cache for" + v},
      {.protocol = "/quorvane/games/poker/1.0.0", .target = Target::Node, .framing = Framing::Line,
       .forged = line({{"type", "create_table"}, {"table_id", "t-forged"}, {"player_id", victim}, {"payload", table}}),
       .role = line({{"type", "tables_list"}, {"player_id", me},
                     {"payload", {{"tables", Json::array({Json{{"table_id", "t-evil"}, {"name", "evil.tovr"}, {"small_blind", 1},
                                                               {"big_blind", 2}, {"min_buy_in", 10}, {"max_buy_in", 100},
                                                               {"max_players", 6}, {"creator_id", victim}}})}}}}),
       .forgedTaken = "Creating table t-forged", .roleTaken = "Imported table evil.tovr"},
  };
  ASSERT_EQ(rows.size(), 39u);

  Driver tp("tp", scratch);
  ASSERT_EQ(tp.send({{"op", "connect"}, {"addr", boot.addr()}})["ok"], true);
  ASSERT_EQ(tp.send({{"op", "connect"}, {"addr", node.addr()}})["ok"], true);

  const auto peerOf = [&](Target t) -> const QNode& { return t == Target::Boot ? boot : node; };
  // A valid request each node must answer after every row.
  const auto answers = [&](Target t) {
    Json probe = t == Target::Boot
                     ? Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", "/quorvane/peerreg/1.0.0"},
                            {"payload", "{\"op\":\"list\"}\n"}}
                     : Json{{"op", "request"}, {"peer", node.peerId}, {"protocol", "/quorvane/http/1.0.0"},
                            {"payload", "{\"method\":\"GET\",\"path\":\"/\",\"headers\":{}}\n"}};
    auto a = tp.send(probe);
    auto reply = quorvane::json::parse(a.value("reply", ""));
    return reply && reply->is_object() && !reply->empty();
  };
  const auto stores = [&] { return std::pair{snapshot(boot.data()), snapshot(node.data())}; };
  // Lines of both nodes holding every '|'-separated part of `needle`.
  const auto taken = [&](const std::string& needle) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      auto bar = needle.find('|', at);
      parts.push_back(needle.substr(at, bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    int n = 0;
    for (const QNode* q : {&boot, &node}) {
      for (const auto& l : q->proc->lines()) {
        bool all = true;
        for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
        n += all;
      }
    }
    return n;
  };

  // The baseline of both processes once the first exchanges have warmed them up.
  ASSERT_TRUE(answers(Target::Boot));
  ASSERT_TRUE(answers(Target::Node));
  const Figures baseBoot = figuresOf(boot.proc->pid()), baseNode = figuresOf(node.proc->pid());
  // Waits (10 s) until both processes' threads and memory are back within the margins of
  // the baseline.
  Figures lastBoot, lastNode;
  const auto settled = [&](std::string* why) {
    const Figures& fromBoot = baseBoot;
    const Figures& fromNode = baseNode;
    const long rssMargin = kRssMarginKiB;
    bool ok = eventually(
        [&] {
          lastBoot = figuresOf(boot.proc->pid());
          lastNode = figuresOf(node.proc->pid());
          return lastBoot.threads <= baseBoot.threads + kThreadMargin && lastNode.threads <= baseNode.threads + kThreadMargin &&
                 lastBoot.rssKiB <= fromBoot.rssKiB + rssMargin && lastNode.rssKiB <= fromNode.rssKiB + rssMargin;
        },
        10s);
    if (!ok)
      *why = fmt::format("threads {}/{} (baseline {}/{}), RSS {}/{} MiB (bound {}/{})", lastBoot.threads, lastNode.threads,
                         baseBoot.threads, baseNode.threads, lastBoot.rssKiB / 1024, lastNode.rssKiB / 1024,
                         (fromBoot.rssKiB + rssMargin) / 1024, (fromNode.rssKiB + rssMargin) / 1024);
    return ok;
  };

  std::vector<std::array<Verdict, kColumns>> matrix(rows.size());
  // One cell: send, then check the stream, the stores, the log and the answers.
  // Every-node protocols are walked at the node and again at the bootnode, which serves
  // them too.
  const auto targetsOf = [](const Row& r) {
    return r.target == Target::Node ? std::vector<Target>{Target::Node, Target::Boot} : std::vector<Target>{r.target};
  };
  const auto cell = [&](std::size_t i, Target t, Column c, Json cmd, bool mayStore, const std::string& takenNeedle) {
    const Row& r = rows[i];
    Verdict& v = matrix[i][c];
    v.applies = true;
    const std::string at = t == Target::Boot ? "at the bootnode: " : "at the node: ";
    const auto before = stores();
    const int takenBefore = takenNeedle.empty() ? 0 : taken(takenNeedle);
    cmd["peer"] = peerOf(t).peerId;
    cmd["protocol"] = r.protocol;
    auto a = tp.send(cmd);
    std::string why;
    if (!nodeEndedStream(a, &why)) v.failBecause(at + why);
    const std::string& refusal = c == Forged ? r.forgedRefusal : c == Role ? r.roleRefusal : std::string();
    if (!refusal.empty() && a.value("reply", "").find(refusal) == std::string::npos)
      v.failBecause(at + "answer is not a refusal: " + a.value("reply", "").substr(0, a.value("reply", "").find_first_of("\n")).substr(0, 120));
    if (!answers(Target::Boot) || !answers(Target::Node)) v.failBecause(at + "a node stopped answering");
    // Handlers store before they answer. What the real sender may store can spread on (a
    // registration is gossiped to the node, a name is saved after the answer), so those
    // cells compare once the stores have been still for half a second.
    auto after = stores();
    if (mayStore) {
      int still = 0;
      (void)eventually(
          [&] {
            auto now = stores();
            still = now == after ? still + 1 : 0;
            after = std::move(now);
            return still >= 5;
          },
          5s);
    }
    std::string changed = storeChange(before.first, after.first, mayStore, {victim, "evil.tovr"});
    if (changed.empty()) changed = storeChange(before.second, after.second, mayStore, {victim, "evil.tovr"});
    if (!changed.empty()) v.failBecause(at + "store " + changed);
    if (!takenNeedle.empty() && taken(takenNeedle) > takenBefore) v.failBecause(at + "taken: " + takenNeedle);
  };

  const auto framed = [](const Row& r, const std::string& json) {
    return r.framing == Framing::File ? frameFile(json) : json;
  };
  const auto push = [](const std::string& payload) {
    return Json{{"op", "push"}, {"payload_hex", hex(payload)}};
  };
  const auto started = Clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    for (Target t : targetsOf(r)) {
      if (!r.forged.empty())
        cell(i, t, Forged, Json{{"op", "request"}, {"payload_hex", hex(r.forged)}}, r.forgedMayStore, r.forgedTaken);
      if (!r.role.empty()) cell(i, t, Role, Json{{"op", "request"}, {"payload_hex", hex(r.role)}}, r.roleMayStore, r.roleTaken);
      // Broken JSON, then JSON of the wrong shape: other top levels, fields of other types.
      for (const char* bad : {"{\"op\": nope, [1, 2\n", "null\n", "[]\n", "\"text\"\n",
                              "{\"op\":{},\"from\":7,\"peer_id\":[],\"type\":false,\"action\":1,\"target_peer_id\":{},"
                              "\"payload\":3,\"file_size\":-1,\"addrs\":\"x\",\"signal\":[]}\n"})
        cell(i, t, Malformed, push(framed(r, bad)), false, "");
      Json big = r.framing == Framing::File
                     ? Json{{"op", "push"}, {"payload_hex", hex(frameFile(std::string(kPastCap, 'A')).substr(0, 4))},
                            {"pad", kPastCap}}
                     : Json{{"op", "push"}, {"payload", "{\"x\":\""}, {"pad", kPastCap}, {"suffix", "\"}\n"}};
      cell(i, t, PastCap, big, false, "");
      cell(i, t, CutShort, push(r.framing == Framing::File ? std::string("\0\0", 2) : std::string("{\"fro")), false, "");
    }
    std::string why;
    Verdict& res = matrix[i][Resources];
    res.applies = true;
    if (!settled(&why)) res.failBecause(why);
  }
  const double sequentialSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Endless streams, all at once: a cap or a read deadline must end each of them.
  const auto beforeEndless = stores();
  Json all = Json::array();
  std::vector<std::pair<std::size_t, Target>> endlessCells;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    for (Target t : targetsOf(r)) {
      endlessCells.emplace_back(i, t);
      Json e{{"op", "endless"}, {"peer", peerOf(t).peerId}, {"protocol", r.protocol}, {"bytes", kEndlessBytes},
             {"wait_ms", 20000}};
      if (r.framing == Framing::File) {
        // A header that states five bytes, then data that never ends: the receiver refuses
        // the surplus and drains for a bounded time.
        e["bytes"] = 0;
        e["wait_ms"] = 60000;
        Json h{{"from", me}, {"file_id", "f3"}, {"file_name", "endless.txt"}, {"file_size", 5}, {"mime_type", "text/plain"}};
        if (std::string_view(r.protocol).find("relay") != std::string_view::npos) h["target_peer_id"] = node.peerId;
        e["prefix_hex"] = hex(frameFile(line(h)));
      } else {
        e["prefix"] = "{\"type\":\"";
      }
      all.push_back(e);
    }
  }
  // Three batches, so that anything kept per stream would add up.
  std::vector<Json> results(endlessCells.size(), Json{{"error", "no result"}});
  bool alive = true;
  for (int pass = 0; pass < kEndlessBatches; ++pass) {
    auto batch = tp.send({{"op", "parallel"}, {"ops", all}}, 90s).value("results", Json::array());
    for (std::size_t k = 0; k < results.size(); ++k) {
      if (pass == 0 || results[k].value("closed", false)) results[k] = k < batch.size() ? batch[k] : Json{{"error", "no result"}};
    }
    alive = alive && answers(Target::Boot) && answers(Target::Node);
  }
  std::string resWhy;
  const bool resOk = settled(&resWhy);
  auto afterEndless = stores();
  std::string changed;
  (void)eventually(
      [&] {
        afterEndless = stores();
        changed = storeChange(beforeEndless.first, afterEndless.first, false, {});
        if (changed.empty()) changed = storeChange(beforeEndless.second, afterEndless.second, false, {});
        return changed.empty();
      },
      5s);
  for (std::size_t k = 0; k < endlessCells.size(); ++k) {
    const auto [i, t] = endlessCells[k];
    Verdict& v = matrix[i][Endless];
    v.applies = true;
    const Json a = k < results.size() ? results[k] : Json{{"error", "no result"}};
    if (!a.value("closed", false))
      v.failBecause(std::string(t == Target::Boot ? "at the bootnode: " : "at the node: ") + "not cut: " +
                    quorvane::json::compact(a).substr(0, 160));
    if (!alive) v.failBecause("a node stopped answering");
    if (!changed.empty()) v.failBecause("store " + changed);
    if (!resOk) matrix[i][Resources].failBecause("after the last endless batch: " + resWhy);
  }
  const double endlessSeconds = std::chrono::duration<double>(Clock::now() - started).count() - sequentialSeconds;

  // Stalled streams, all at once: a value begun and then nothing more, the stream held
  // open. Each handler's read deadline must end it, and its thread must come back.
  Json stalls = Json::array();
  for (const auto& [i, t] : endlessCells) {
    Json e{{"op", "endless"}, {"peer", peerOf(t).peerId}, {"protocol", rows[i].protocol}, {"stall", true}, {"wait_ms", 45000}};
    if (rows[i].framing == Framing::File) {
      e["prefix_hex"] = hex(frameFile(std::string(100, ' ')).substr(0, 4) + "{\"fro");
    } else {
      e["prefix"] = "{\"type\":\"abc";
    }
    stalls.push_back(e);
  }
  const auto beforeStalls = stores();
  auto stalled = tp.send({{"op", "parallel"}, {"ops", stalls}}, 60s).value("results", Json::array());
  const bool aliveAfterStalls = answers(Target::Boot) && answers(Target::Node);
  const auto afterStalls = stores();
  std::string stallChange = storeChange(beforeStalls.first, afterStalls.first, false, {});
  if (stallChange.empty()) stallChange = storeChange(beforeStalls.second, afterStalls.second, false, {});
  std::string stallResWhy;
  const bool stallResOk = settled(&stallResWhy);
  double slowestCut = 0;
  for (std::size_t k = 0; k < endlessCells.size(); ++k) {
    const auto [i, t] = endlessCells[k];
    Verdict& v = matrix[i][Stalled];
    v.applies = true;
    const Json a = k < stalled.size() ? stalled[k] : Json{{"error", "no result"}};
    slowestCut = std::max(slowestCut, a.value("ms", 0.0));
    if (!a.value("closed", false))
      v.failBecause(std::string(t == Target::Boot ? "at the bootnode: " : "at the node: ") + "held open: " +
                    quorvane::json::compact(a).substr(0, 160));
    if (!aliveAfterStalls) v.failBecause("a node stopped answering");
    if (!stallChange.empty()) v.failBecause("store " + stallChange);
    if (!stallResOk) matrix[i][Resources].failBecause("after the stalled streams: " + stallResWhy);
  }

  // The matrix.
  int refusing = 0;
  std::string printed = fmt::format("{:<38}", "protocol");
  for (const char* c : kColumnNames) printed += fmt::format(" {:<9}", c);
  printed += "\n";
  std::string faults;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    bool rowOk = true;
    printed += fmt::format("{:<38}", rows[i].protocol);
    for (int c = 0; c < kColumns; ++c) {
      const Verdict& v = matrix[i][c];
      printed += fmt::format(" {:<9}", !v.applies ? "n/a" : v.pass ? "refused" : "FAIL");
      if (v.applies && !v.pass) {
        rowOk = false;
        faults += fmt::format("  {} {}: {}\n", rows[i].protocol, kColumnNames[c], v.why);
      }
    }
    printed += "\n";
    refusing += rowOk;
  }
  const Figures endBoot = figuresOf(boot.proc->pid()), endNode = figuresOf(node.proc->pid());
  std::printf("%s", printed.c_str());
  if (!faults.empty()) std::printf("faults:\n%s", faults.c_str());
  std::printf("threads boot %ld -> %ld, node %ld -> %ld; RSS MiB boot %.1f -> %.1f, node %.1f -> %.1f\n", baseBoot.threads,
              endBoot.threads, baseNode.threads, endNode.threads, baseBoot.rssKiB / 1024.0, endBoot.rssKiB / 1024.0,
              baseNode.rssKiB / 1024.0, endNode.rssKiB / 1024.0);
  std::printf("rows one by one %.1f s, endless streams %.1f s, stalled streams %.1f s (slowest cut after %.1f s)\n",
              sequentialSeconds, endlessSeconds,
              std::chrono::duration<double>(Clock::now() - started).count() - sequentialSeconds - endlessSeconds,
              slowestCut / 1000);
  std::printf("%d/39 protocols refuse every forged and malformed input\n", refusing);
  std::fflush(stdout);
  EXPECT_EQ(refusing, 39) << faults;
  EXPECT_TRUE(boot.proc->running());
  EXPECT_TRUE(node.proc->running());
}
