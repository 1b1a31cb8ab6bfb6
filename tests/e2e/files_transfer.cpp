// Files and nudges between real nodes: a bootnode on segments 1 and 2, A and B on segment 1,
// C on segment 2 (it reaches A and B only through the bootnode), and the test peer T.
// A file counts as sent only once the receiver has all of it; the checks compare the
// receivers' folders with what was uploaded.
#include <openssl/sha.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const std::string kApi = "http://127.0.0.1:8080";

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

Json post(const QNode& n, const std::string& path, const Json& body) {
  auto v = quorvane::json::parse(http(n.name, "POST", kApi + path, quorvane::json::compact(body)).body);
  return v ? *v : Json();
}
Json get(const QNode& n, const std::string& path) {
  auto v = quorvane::json::parse(http(n.name, "GET", kApi + path).body);
  return v ? *v : Json();
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) (out += hex[c >> 4]) += hex[c & 15];
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uploads `data` as `name` from `from` to peer `to` through the send route (curl -F).
Json upload(const QNode& from, const std::string& to, const std::string& name, const std::string& data,
            const fs::path& scratch) {
  const fs::path src = scratch / ("upload-" + from.name + "-" + std::to_string(data.size()));
  writeFile(src, data);
  auto r = e2e::run({"ip", "netns", "exec", from.name, "curl", "-s", "-m", "90", "-F", "peer_id=" + to, "-F",
                     "file=@" + src.string() + ";filename=" + name, kApi + "/api/file/send"},
                    100s);
  auto v = quorvane::json::parse(r.out);
  return v ? *v : Json{{"raw", r.out}};
}

struct Download {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};
Download download(const QNode& n, const std::string& peer, const std::string& id, const fs::path& scratch) {
  const fs::path out = scratch / "download.bin", hdr = scratch / "download.hdr";
  fs::remove(out);
  fs::remove(hdr);
  (void)e2e::run({"ip", "netns", "exec", n.name, "curl", "-s", "-m", "30", "-o", out.string(), "-D", hdr.string(),
                  kApi + "/api/file/download?peer_id=" + peer + "&file_id=" + id},
                 40s);
  Download d;
  d.body = readAll(out);
  std::istringstream lines(readAll(hdr));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) d.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    d.headers[key] = line.substr(colon + 2);
  }
  return d;
}

// Files in a received folder, map excluded: name -> SHA-256.
std::map<std::string, std::string> folderDigests(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "filemap.json") out[it->path().filename().string()] = sha256(readAll(it->path()));
  return out;
}

bool hasMarker(const Json& conversation, const std::string& fileId) {
  if (!conversation.is_array()) return false;
  for (const auto& m : conversation)
    if (m.value("message", "").starts_with("[FILE:" + fileId + ":")) return true;
  return false;
}

std::string hexOf(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) (out += hex[c >> 4]) += hex[c & 15];
  return out;
}

std::string frame(const std::string& header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + header;
}

}  // namespace

TEST(Files, DirectRelayedRefusedAndForgedTransfersAndNudges) {
  Net net;
  const fs::path scratch = scratch_dir("files_transfer");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x62, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x63, 2, 13);
  giveName(a, "alice");
  giveName(b, "bob");
  giveName(c, "carol");
  // The bootnode reports only named peers online: it knows B's name from its known peers.
  writeFile(boot.data() / "peers.json",
            "{\"" + b.peerId + "\": {\"addresses\": [\"" + b.addr() + "\"], \"domain\": \"bob.tovr\"}}");
  const std::string bootOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  b.start(boot.addr());
  a.start(boot.addr());
  c.start(bootOnSegment2, /*console=*/true);
  for (QNode* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("[WEB BROWSER] Web interface available at")) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << n->dump();
  }
  auto dump = [&] { return boot.dump() + a.dump() + b.dump() + c.dump(); };

  // ---- Direct: 5 MiB A -> B, same bytes, mapped, marked on both sides.
  const std::string five = randomBytes(5 << 20, 1);
  Json sent = upload(a, b.peerId, "five.bin", five, scratch);
  ASSERT_EQ(sent["success"], true) << sent << dump();
  const std::string fiveId = sent["fileId"];
  EXPECT_EQ(fiveId.size(), 36u);
  const fs::path bFromA = b.data() / "receivedfiles" / a.peerId;
  EXPECT_EQ(folderDigests(bFromA), (std::map<std::string, std::string>{{"five.bin", sha256(five)}}));
  EXPECT_EQ(readJson(bFromA / "filemap.json")[fiveId], "five.bin");
  EXPECT_TRUE(hasMarker(readJson(b.data() / "dm" / (a.peerId + ".json")), fiveId));
  EXPECT_TRUE(hasMarker(readJson(a.data() / "dm" / (b.peerId + ".json")), fiveId));
  Download got = download(b, a.peerId, fiveId, scratch);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(sha256(got.body), sha256(five));
  EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(got.headers["content-disposition"], "attachment; filename=\"five.bin\"");
  EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(got.headers["content-security-policy"], "sandbox allow-scripts allow-forms allow-popups");
  Json stats = get(b, "/api/file/stats");
  EXPECT_EQ(stats["receivedCount"], 2) << stats;  // the file and its map
  EXPECT_EQ(get(a, "/api/file/stats")["sentCount"], 2);

  // Same name twice: each ID keeps its own bytes.
  Json first = upload(a, b.peerId, "a.txt", "first text", scratch);
  Json second = upload(a, b.peerId, "a.txt", "second text!", scratch);
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_EQ(second["success"], true) << second;
  EXPECT_EQ(download(b, a.peerId, first["fileId"], scratch).body, "first text");
  EXPECT_EQ(download(b, a.peerId, second["fileId"], scratch).body, "second text!");
  EXPECT_EQ(download(a, "x", second["fileId"], scratch).body, "second text!");

  EXPECT_EQ(post(a, "/api/file/delete-sent", Json::object()), Json({{"success", true}}));
  EXPECT_EQ(get(a, "/api/file/stats")["sentCount"], 0);
  EXPECT_EQ(download(a, "x", fiveId, scratch).status, 404);

  // ---- Relay: C reaches A only through the bootnode.
  const std::string twenty = randomBytes(20 << 20, 2);
  Json relayed = upload(c, a.peerId, "twenty.bin", twenty, scratch);
  ASSERT_EQ(relayed["success"], true) << relayed << dump();
  EXPECT_TRUE(boot.waitLine("[FILE RELAY] Relaying file from " + shortId(c.peerId), 5s)) << boot.dump();
  EXPECT_EQ(folderDigests(a.data() / "receivedfiles" / c.peerId),
            (std::map<std::string, std::string>{{"twenty.bin", sha256(twenty)}}));

  // With a relay circuit to A the direct stream still refuses it: the file relay carries it.
  c.command("connectpeer " + bootOnSegment2 + "/p2p-circuit/p2p/" + a.peerId);
  ASSERT_TRUE(c.waitLine("Successfully connected to peer", 15s)) << c.dump();
  const int relayedBefore = boot.count("[FILE RELAY] Relaying file from " + shortId(c.peerId));
  const std::string overCircuit = randomBytes(3 << 20, 3);
  Json again = upload(c, a.peerId, "circuit.bin", overCircuit, scratch);
  ASSERT_EQ(again["success"], true) << again << dump();
  EXPECT_EQ(boot.count("[FILE RELAY] Relaying file from " + shortId(c.peerId)), relayedBefore + 1);
  EXPECT_EQ(folderDigests(a.data() / "receivedfiles" / c.peerId)["circuit.bin"], sha256(overCircuit));

  // ---- Nudges: only to a peer who wrote first; direct and relayed.
  EXPECT_EQ(post(a, "/api/nudge/send", Json{{"peer_id", b.peerId}}),
            Json({{"success", false}, {"error", "can only nudge peers who have messaged you"}}));
  EXPECT_EQ(http("na", "GET", kApi + "/api/nudge/send").status, 405);
  ASSERT_EQ(post(b, "/api/message/dm", Json{{"peer", a.peerId}, {"text", "hi alice"}}), Json({{"success", true}}));
  ASSERT_EQ(post(b, "/api/message/dm", Json{{"peer", c.peerId}, {"text", "hi carol"}}), Json({{"success", true}}))
      << dump();
  EXPECT_EQ(post(a, "/api/nudge/send", Json{{"peer_id", b.peerId}}), Json({{"success", true}})) << dump();
  EXPECT_EQ(post(c, "/api/nudge/send", Json{{"peer_id", b.peerId}}), Json({{"success", true}})) << dump();
  Json polled = get(b, "/api/nudge/poll");
  std::set<std::string> nudgers;
  for (const auto& e : polled["nudges"]) nudgers.insert(e.value("from_peer", ""));
  EXPECT_EQ(nudgers, (std::set<std::string>{a.peerId, c.peerId})) << polled;
  EXPECT_TRUE(get(b, "/api/nudge/poll")["nudges"].is_null());

  // ---- Privacy: B takes messages only from C. A's file and nudge fail, C's pass.
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingMessages", true}, {"allowedMessagePeers", {c.peerId}}}),
            Json({{"success", true}}));
  Json refused = upload(a, b.peerId, "no.bin", "refused", scratch);
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused.value("error", "").find("blocked by privacy settings"), std::string::npos) << refused;
  EXPECT_EQ(post(a, "/api/nudge/send", Json{{"peer_id", b.peerId}})["success"], false);
  Json fromC = upload(c, b.peerId, "ok.bin", "carol's", scratch);
  EXPECT_EQ(fromC["success"], true) << fromC << dump();
  EXPECT_EQ(post(c, "/api/nudge/send", Json{{"peer_id", b.peerId}}), Json({{"success", true}})) << dump();
  EXPECT_EQ(get(b, "/api/nudge/poll")["nudges"].size(), 1u);
  EXPECT_FALSE(fs::exists(bFromA / "no.bin"));
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingMessages", false}}), Json({{"success", true}}));

  // ---- The peer list: B is online for A; neither A nor the bootnode is listed.
  ASSERT_TRUE(eventually(
      [&] {
        const Json list = get(a, "/api/peers")["peers"];
        for (const auto& e : list)
          if (e.value("id", "") == b.peerId && e.value("online", false)) return true;
        return false;
      },
      20s))
      << get(a, "/api/peers");
  const Json peers = get(a, "/api/peers")["peers"];
  for (const auto& e : peers) {
    EXPECT_NE(e.value("id", ""), a.peerId);
    EXPECT_NE(e.value("id", ""), boot.peerId);
  }

  // ---- Forged and malformed streams from the test peer T.
  const auto [tId, tKey] = identity(0x6f);
  (void)tKey;
  net.add_host("nt");
  (void)net.attach("nt", 1, 30);
  auto header = [&](const std::string& from, const std::string& name, std::int64_t size) {
    return frame(quorvane::json::compact(quorvane::json::Record{{"from", from},
                                                                {"file_id", "t-" + std::to_string(size) + name},
                                                                {"file_name", name},
                                                                {"file_size", size},
                                                                {"mime_type", "x"}}));
  };
  auto raw = [&](const QNode& to, const char* protocol, const std::string& bytes) {
    return Json{{"op", "request"}, {"peer", to.peerId}, {"protocol", protocol}, {"payload_hex", hexOf(bytes)}};
  };
  const char* ft = "/quorvane/filetransfer/1.0.0";
  struct Case {
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string("\xff\xff\xff\xff{}", 6), false},
      {frame(std::string(70000, ' ')), false},
      {std::string("\0\0", 2), false},
      {frame("{nope") + "data", false},
      {header(a.peerId, "forged.txt", 1) + "x", false},
      {header(tId, "../../x", 1) + "x", true},
      {header(tId, "a/b\\c.txt", 1) + "c", true},
      {header(tId, "..", 1) + "x", false},
      {header(tId, "", 1) + "x", false},
      {header(tId, "CON", 1) + "x", false},
      {header(tId, "new\nline.txt", 1) + "x", false},
      {header(tId, "filemap.json", 2) + "{}", true},
      {header(tId, "ten.txt", 10) + std::string(20, 'y'), false},
      {header(tId, "twenty.txt", 20) + std::string(10, 'y'), false},
  };
  std::vector<Json> script = {Json{{"op", "connect"}, {"addr", b.addr()}}, Json{{"op", "connect"}, {"addr", boot.addr()}}};
  for (const auto& c : cases) script.push_back(raw(b, ft, c.bytes));
  Json badTarget = quorvane::json::Record{{"target_peer_id", "../nobody"}, {"from", tId}, {"file_id", "r"},
                                          {"file_name", "r.txt"}, {"file_size", 1}, {"mime_type", "x"}};
  script.push_back(raw(boot, "/quorvane/filerelay/1.0.0", frame(quorvane::json::compact(badTarget)) + "r"));
  auto out = runTestpeer("nt", 0x6f, scratch, script, 90s);
  ASSERT_EQ(out.size(), script.size()) << dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto ack = quorvane::json::parse(out[i + 2].value("reply", ""));
    ASSERT_TRUE(ack) << out[i + 2];
    EXPECT_EQ((*ack)["success"], cases[i].accepted) << out[i + 2];
  }
  EXPECT_EQ(quorvane::json::parse(out.back().value("reply", "")).value(),
            Json({{"success", false}, {"error", "invalid target peer ID"}}));
  const fs::path bFromT = b.data() / "receivedfiles" / tId;
  std::vector<std::string> names;
  for (const auto& [name, digest] : folderDigests(bFromT)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt", "filemap (1).json", "x"}));
  EXPECT_TRUE(readJson(bFromT / "filemap.json").is_object());
  std::set<std::string> senders;
  for (const auto& e : fs::directory_iterator(b.data() / "receivedfiles")) senders.insert(e.path().filename().string());
  EXPECT_EQ(senders, (std::set<std::string>{a.peerId, c.peerId, tId}));
  EXPECT_FALSE(fs::exists(b.data() / "x"));
  EXPECT_FALSE(fs::exists(b.data() / "receivedfiles" / "x"));

  // ---- Faults: B stopped mid-transfer (its connection stays open, nothing answers), the
  // bootnode killed mid-relay, then B killed mid-transfer. Each time the route fails
  // within its deadline, the sender keeps neither a copy nor a marker, and the receiver
  // (once it runs again) keeps no partial file, mapping or marker.
  const std::string big = randomBytes(64 << 20, 4);
  auto faultWhileReceiving = [&](const QNode& from, const QNode& to, const std::string& name, const fs::path& inbox,
                                 const std::function<void()>& fault) {
    const std::size_t before = readJson(from.data() / "dm" / (to.peerId + ".json")).size();
    Json answer;
    const auto sentAt = std::chrono::steady_clock::now();
    auto answeredAt = sentAt;
    std::thread up([&] {
      answer = upload(from, to.peerId, name, big, scratch);
      answeredAt = std::chrono::steady_clock::now();
    });
    // Watched closely: a loopback transfer of the whole file takes well under a second,
    // and the fault must land while it is under way.
    bool started = false;
    for (auto end = std::chrono::steady_clock::now() + 60s; !started && std::chrono::steady_clock::now() < end;) {
      std::error_code ec;
      started = fs::file_size(inbox / name, ec) > 0 && !ec;
      if (!started) std::this_thread::sleep_for(1ms);
    }
    fault();
    up.join();
    EXPECT_TRUE(started) << dump();
    // A real answer of the route, not the client giving up: the route's own limit is 60 s.
    EXPECT_EQ(answer["success"], false) << answer;
    EXPECT_TRUE(answer.value("error", "").starts_with("Failed to send file: ")) << answer;
    EXPECT_LT(answeredAt - sentAt, 75s) << answer;
    EXPECT_EQ(readJson(from.data() / "dm" / (to.peerId + ".json")).size(), before);
    EXPECT_FALSE(fs::exists(from.data() / "sentfiles" / name));
  };
  // Whether a file of `inbox`, or a name in its map, starts with `stem` (a name and its
  // numbered alternatives).
  auto fileNamed = [](const fs::path& inbox, const std::string& stem) {
    std::error_code ec;
    for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(stem)) return true;
    return false;
  };
  auto mappedNamed = [](const fs::path& inbox, const std::string& stem) {
    const Json map = readJson(inbox / "filemap.json");
    for (const auto& [id, name] : map.items())
      if (name.is_string() && name.get<std::string>().starts_with(stem)) return true;
    return false;
  };

  {
    const std::size_t bMarkers = readJson(b.data() / "dm" / (a.peerId + ".json")).size();
    const int bFailures = b.proc->count("[FILE ERROR] Failed to write file");
    bool stopped = false;
    // B must run again on every way out, or the harness cannot stop it.
    struct Resume {
      const QNode& n;
      bool& stopped;
      ~Resume() {
        if (stopped) ::kill(n.proc->pid(), SIGCONT);
      }
    } resume{b, stopped};
    faultWhileReceiving(a, b, "stopped.bin", bFromA, [&] { stopped = ::kill(b.proc->pid(), SIGSTOP) == 0; });
    ASSERT_TRUE(stopped);
    ASSERT_EQ(::kill(b.proc->pid(), SIGCONT), 0);
    stopped = false;
    EXPECT_TRUE(eventually(
        [&] { return b.proc->count("[FILE ERROR] Failed to write file") > bFailures && !fileNamed(bFromA, "stopped"); },
        45s))
        << "B keeps no partial file\n" << b.dump();
    EXPECT_FALSE(mappedNamed(bFromA, "stopped"));
    EXPECT_EQ(readJson(b.data() / "dm" / (a.peerId + ".json")).size(), bMarkers);
    // B serves again: the next file arrives whole.
    const std::string after = randomBytes(1 << 20, 5);
    Json resent = upload(a, b.peerId, "after.bin", after, scratch);
    ASSERT_EQ(resent["success"], true) << resent << dump();
    EXPECT_EQ(sha256(readAll(bFromA / "after.bin")), sha256(after));
    EXPECT_EQ(readJson(bFromA / "filemap.json")[resent["fileId"].get<std::string>()], "after.bin");
  }

  const fs::path aFromC = a.data() / "receivedfiles" / c.peerId;
  const std::size_t aMarkers = readJson(a.data() / "dm" / (c.peerId + ".json")).size();
  // A is held still while the bootnode dies, so that the relay cannot finish the file
  // first; once A runs again it finds the relay gone.
  faultWhileReceiving(c, a, "big.bin", aFromC, [&] {
    const bool held = ::kill(a.proc->pid(), SIGSTOP) == 0;
    boot.proc->kill();
    if (held) ::kill(a.proc->pid(), SIGCONT);
  });
  EXPECT_TRUE(eventually([&] { return !fs::exists(aFromC / "big.bin"); }, 40s)) << "A keeps no partial file";
  EXPECT_FALSE(mappedNamed(aFromC, "big"));
  EXPECT_EQ(readJson(a.data() / "dm" / (c.peerId + ".json")).size(), aMarkers);
  faultWhileReceiving(a, b, "big.bin", bFromA, [&] { b.proc->kill(); });
}
