// Rooms end to end: bootnode B; A, C and E on segment 1; D on segment 2, which only B
// also joins, so D hears a room only through B's fan-out. Names come from seeded name
// files (E has none). One run covers creating, joining, sending, the gossip fallback,
// leaving and rejoining, forged and malformed traffic from a raw test peer, the delete
// rights, a member that dies without leaving, and a bootnode restart.
#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const std::string kPortal = "http://127.0.0.1:8080";

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
  // Without a chain the start-up check of the saved name would drop it after 15 s; the
  // flag that marks a released name skips that check and keeps the name in use.
  writeFile(n.data() / "domain_deleted", "1");
}

Json api(const QNode& n, const std::string& path, const Json& body = nullptr) {
  auto ans = http(n.name, body.is_null() ? "GET" : "POST", kPortal + path, body.is_null() ? "" : body.dump());
  auto v = quorvane::json::parse(ans.body);
  return v ? *v : Json{{"status", ans.status}, {"raw", ans.body}};
}

Json roomPost(const QNode& n, const std::string& path, const std::string& room) {
  return api(n, path, Json{{"room", room}});
}

Json send(const QNode& n, const std::string& room, const std::string& text) {
  return api(n, "/api/message/send", Json{{"room", room}, {"text", text}});
}

Json parsed(const std::string& text) {
  auto v = quorvane::json::parse(text);
  return v ? *v : Json{{"unparsed", text}};
}

Json ok() { return Json{{"success", true}}; }
Json failure(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

std::vector<Json> history(const QNode& n, const std::string& room) {
  auto ans = roomPost(n, "/api/room/messages", room);
  std::vector<Json> out;
  if (ans.contains("messages") && ans["messages"].is_array())
    for (const auto& m : ans["messages"]) out.push_back(m);
  return out;
}

int countText(const QNode& n, const std::string& room, const std::string& text) {
  int c = 0;
  for (const auto& m : history(n, room)) c += m.value("message", "") == text;
  return c;
}

std::optional<Json> entry(const QNode& n, const std::string& room, const std::string& text) {
  for (const auto& m : history(n, room))
    if (m.value("message", "") == text) return m;
  return std::nullopt;
}

// Room -> members of B's rooms.json.
Json registryFile(const QNode& b) { return readJson(b.data() / "rooms.json"); }
std::string creatorOf(const QNode& b, const std::string& room) {
  auto f = registryFile(b);
  if (!f.contains("creators") || !f["creators"].is_object()) return "";
  return f["creators"].value(room, "");
}
bool isMember(const QNode& b, const std::string& room, const std::string& peer) {
  auto f = registryFile(b);
  return f.contains("registry") && f["registry"].contains(room) && f["registry"][room].contains(peer);
}

Json push(const char* op, const std::string& peer, const char* protocol, const std::string& payload) {
  return Json{{"op", op}, {"peer", peer}, {"protocol", protocol}, {"payload", payload}};
}
Json endless(const std::string& peer, const char* protocol, const std::string& prefix) {
  return Json{{"op", "endless"}, {"peer", peer}, {"protocol", protocol}, {"prefix", prefix}, {"bytes", 2 << 20}};
}

std::string dumpAll(const std::vector<const QNode*>& nodes) {
  std::string out;
  for (const auto* n : nodes) out += n->dump();
  return out;
}

}  // namespace

TEST(Rooms, CreateJoinSendFanOutRightsAndRestart) {
  Net net;
  auto scratch = scratch_dir("rooms_flow");
  QNode b = makeQNode(net, scratch, "boot", 0x05, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x51, 1, 11);
  QNode c = makeQNode(net, scratch, "nc", 0x52, 1, 12);
  QNode e = makeQNode(net, scratch, "ne", 0x54, 1, 14);
  QNode d = makeQNode(net, scratch, "nd", 0x53, 2, 13);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const unsigned char tpSeed = 0x5F;
  const std::string tpId = identity(tpSeed).first;
  const std::string bootAddr2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + b.peerId;
  auto all = [&] { return dumpAll({&b, &a, &c, &d, &e}); };

  giveName(a, "alice");
  giveName(c, "carol");
  giveName(d, "dave");
  // D is the main administrator and E a sub-administrator, as far as B is concerned.
  b.extraEnv["QUORVANE_ADMIN_PEER_ID"] = d.peerId;
  writeFile(b.data() / "sub_admins.json", "[\"" + e.peerId + "\"]");

  b.start();
  ASSERT_TRUE(b.waitLine("[ADMIN] Bootnode started successfully")) << b.dump();
  for (QNode* n : {&a, &c, &e}) n->start(b.addr());
  d.start(bootAddr2);
  for (QNode* n : {&a, &c, &d, &e}) {
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << n->dump();
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", kPortal + "/api/nodeinfo").status == 200; }, 20s));
  }

  // ---- Create, gossip, join --------------------------------------------------------------
  EXPECT_EQ(roomPost(a, "/api/room/create", "lobby"), ok());
  ASSERT_TRUE(eventually([&] { return creatorOf(b, "lobby") == a.peerId; }, 10s)) << b.dump();
  auto created = Clock::now();
  ASSERT_TRUE(e.waitLine("[ROOM GOSSIP] Received 1 available rooms", 10s)) << e.dump();
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - created).count(), 6.0);

  // The routes' refusals, on E (no name) and A.
  EXPECT_EQ(roomPost(e, "/api/room/join", "lobby"),
            failure("you must register a domain before joining rooms (use 'register <name>')"));
  EXPECT_EQ(roomPost(e, "/api/room/leave", "never-joined"), ok());
  EXPECT_EQ(parsed(http(e.name, "POST", kPortal + "/api/room/join", "{\"room\": 5}").body), failure("invalid request"));
  EXPECT_EQ(parsed(http(e.name, "POST", kPortal + "/api/room/messages", "not json").body), failure("invalid request"));
  EXPECT_EQ(send(a, "x", "hi"), failure("room not joined: x"));
  EXPECT_EQ(api(a, "/api/room/messages", Json{{"room", "empty-room"}}), (Json{{"success", true}, {"messages", Json::array()}}));

  EXPECT_EQ(roomPost(c, "/api/room/join", "lobby"), ok());
  ASSERT_TRUE(c.waitLine("[ROOM] Room lobby has 1 other peers")) << c.dump();
  ASSERT_TRUE(eventually([&] {
    return c.count("[ROOM] Successfully connected to peer " + shortId(a.peerId)) +
               c.count("[ROOM] Already connected to peer " + shortId(a.peerId)) > 0;
  }, 15s)) << c.dump();
  EXPECT_EQ(roomPost(d, "/api/room/join", "lobby"), ok());
  ASSERT_TRUE(d.waitLine("[ROOM] Room lobby has 2 other peers")) << d.dump();

  // ---- A sends: C through the mesh or B, D only through B's fan-out ----------------------
  EXPECT_EQ(send(a, "lobby", "hello lobby"), ok());
  ASSERT_TRUE(eventually([&] { return countText(c, "lobby", "hello lobby") == 1; }, 10s)) << all();
  ASSERT_TRUE(eventually([&] { return countText(d, "lobby", "hello lobby") == 1; }, 10s)) << all();
  auto atC = entry(c, "lobby", "hello lobby").value_or(Json::object());
  EXPECT_EQ(atC.value("from", ""), a.peerId);
  EXPECT_EQ(atC.value("nick", ""), "alice");
  EXPECT_EQ(entry(d, "lobby", "hello lobby").value_or(Json::object()).value("from", ""), a.peerId);
  EXPECT_EQ(countText(a, "lobby", "hello lobby"), 1);
  EXPECT_TRUE(c.waitLine("[ROOM BROADCAST] Received message in room lobby from alice")) << c.dump();
  EXPECT_TRUE(d.waitLine("[ROOM BROADCAST] Received message in room lobby from alice")) << d.dump();
  EXPECT_TRUE(a.waitLine("[ROOM RELAY] Message relayed to 2 peers")) << a.dump();
  auto listed = api(c, "/api/rooms");
  ASSERT_EQ(listed["rooms"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["rooms"][0]["peer_count"], 3);
  EXPECT_EQ(listed["rooms"][0]["creator_id"], a.peerId);
  EXPECT_EQ(listed["rooms"][0]["peer_ids"].size(), 3u);

  // ---- C leaves (history kept), rejoins, hears the next message -----------------------------
  EXPECT_EQ(roomPost(c, "/api/room/leave", "lobby"), ok());
  ASSERT_TRUE(eventually([&] { return !isMember(b, "lobby", c.peerId); }, 10s)) << b.dump();
  EXPECT_EQ(countText(c, "lobby", "hello lobby"), 1);
  EXPECT_EQ(roomPost(c, "/api/room/join", "lobby"), ok());
  ASSERT_TRUE(eventually([&] { return isMember(b, "lobby", c.peerId); }, 10s)) << b.dump();
  EXPECT_EQ(send(a, "lobby", "second"), ok());
  ASSERT_TRUE(eventually([&] { return countText(c, "lobby", "second") == 1; }, 10s)) << all();

  // ---- Forged senders from the test peer ---------------------------------------------------
  auto forgedTopic = quorvane::json::compact(Json{{"room", "lobby"}, {"nick", "alice"}, {"text", "forged topic"}, {"from", a.peerId}});
  auto ownTopic = quorvane::json::compact(Json{{"room", "lobby"}, {"nick", "tp"}, {"text", "tp topic"}, {"from", tpId}});
  auto relayMsg = [](const std::string& from, const std::string& text) {
    return quorvane::json::compact(Json{{"room", "lobby"}, {"from", from}, {"nick", "alice"}, {"message", text}}) + "\n";
  };
  auto regReq = [&](const std::string& op, const std::string& room) {
    return quorvane::json::compact(Json{{"op", op}, {"room", room}, {"peer", a.peerId}, {"addrs", {"/ip4/198.18.1.40/tcp/1"}}}) + "\n";
  };
  auto forged = runTestpeer(
      "tp", tpSeed, scratch,
      {Json{{"op", "connect"}, {"addr", c.addr()}}, Json{{"op", "connect"}, {"addr", b.addr()}},
       Json{{"op", "publish"}, {"topic", "tovr:lobby"}, {"data", forgedTopic}, {"waitPeer", c.peerId}},
       Json{{"op", "publish"}, {"topic", "tovr:lobby"}, {"data", ownTopic}},
       push("push", c.peerId, "/quorvane/roombroadcast/1.0.0", relayMsg(a.peerId, "forged broadcast")),
       push("push", c.peerId, "/quorvane/roombroadcast/1.0.0", relayMsg(tpId, "tp broadcast")),
       push("request", b.peerId, "/quorvane/roommsg/1.0.0", relayMsg(a.peerId, "tp relay")),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", regReq("join", "tp-room")),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", regReq("leave", "lobby")),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", regReq("delete", "lobby"))});
  ASSERT_EQ(forged.size(), 10u);
  for (const auto& ans : forged) EXPECT_EQ(ans["ok"], true) << ans.dump();
  EXPECT_EQ(parsed(forged[6].value("reply", ""))["success"], true);
  EXPECT_EQ(parsed(forged[9].value("reply", "")),
            (Json{{"success", false}, {"peers", nullptr}, {"rooms", nullptr}, {"error", "only the room creator can delete this room"}}));
  ASSERT_TRUE(eventually([&] { return countText(c, "lobby", "tp topic") == 1; }, 10s)) << c.dump();
  ASSERT_TRUE(eventually([&] { return countText(c, "lobby", "tp relay") == 1; }, 10s)) << c.dump();
  EXPECT_EQ(entry(c, "lobby", "tp relay").value_or(Json::object()).value("from", ""), tpId);
  EXPECT_EQ(entry(c, "lobby", "tp broadcast").value_or(Json::object()).value("from", ""), tpId);
  EXPECT_EQ(countText(c, "lobby", "forged topic"), 0);
  EXPECT_EQ(countText(c, "lobby", "forged broadcast"), 0);
  EXPECT_TRUE(isMember(b, "tp-room", tpId));
  EXPECT_FALSE(isMember(b, "tp-room", a.peerId));
  EXPECT_EQ(creatorOf(b, "tp-room"), tpId);
  EXPECT_TRUE(isMember(b, "lobby", a.peerId));

  // ---- Malformed traffic: refused or dropped, registry unchanged, B still answers ----------
  const std::string registryBefore = readFile(b.data() / "rooms.json");
  auto bad = runTestpeer(
      "tp", tpSeed, scratch,
      {Json{{"op", "connect"}, {"addr", b.addr()}}, Json{{"op", "connect"}, {"addr", c.addr()}},
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", "hello\n"),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", "{\"op\": 5}\n"),
       endless(b.peerId, "/quorvane/roomreg/1.0.0", "{\"op\": \""),
       push("request", b.peerId, "/quorvane/roommsg/1.0.0", "hello\n"),
       push("request", b.peerId, "/quorvane/roommsg/1.0.0", "{\"room\": [1]}\n"),
       endless(b.peerId, "/quorvane/roommsg/1.0.0", "{\"room\": \""),
       push("request", c.peerId, "/quorvane/roombroadcast/1.0.0", "hello\n"),
       endless(c.peerId, "/quorvane/roombroadcast/1.0.0", "{\"room\": \""),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", "{\"op\": \"leave\", \"room\": \"tp-room\"}\n"),
       push("request", b.peerId, "/quorvane/roomreg/1.0.0", "{\"op\": \"list\"}\n")});
  ASSERT_EQ(bad.size(), 12u);
  auto reply = [&](std::size_t i) { return parsed(bad[i].value("reply", "")); };
  EXPECT_EQ(reply(2), failure("invalid character 'h' looking for beginning of value"));
  EXPECT_EQ(reply(3), failure("json: cannot unmarshal number into field RoomRegistryRequest.op of type string"));
  EXPECT_EQ(reply(5), failure("invalid character 'h' looking for beginning of value"));
  EXPECT_EQ(reply(6), failure("json: cannot unmarshal array into field RoomRelayMessage.room of type string"));
  EXPECT_EQ(bad[8]["reply"], "");
  for (std::size_t i : {4u, 7u, 9u}) EXPECT_EQ(bad[i]["closed"], true) << bad[i].dump();
  EXPECT_EQ(reply(11)["success"], true);
  EXPECT_TRUE(b.waitLine("[ROOM REGISTRY ERROR] Failed to decode request: json message exceeds 1048576 bytes")) << b.dump();
  EXPECT_TRUE(c.waitLine("[ROOM BROADCAST ERROR] Failed to decode message: invalid character")) << c.dump();
  // Only the test peer's own leave of its room changed the registry.
  auto afterBad = registryFile(b);
  auto expectedAfter = parsed(registryBefore);
  expectedAfter["registry"].erase("tp-room");
  expectedAfter["creators"].erase("tp-room");
  EXPECT_EQ(afterBad, expectedAfter);

  // ---- Delete rights at B ------------------------------------------------------------------
  for (const char* room : {"r-admin", "r-sub", "kept"}) EXPECT_EQ(roomPost(a, "/api/room/create", room), ok());
  ASSERT_TRUE(eventually([&] { return isMember(b, "kept", a.peerId) && isMember(b, "r-sub", a.peerId) &&
                                      isMember(b, "r-admin", a.peerId); }, 10s)) << b.dump();
  EXPECT_EQ(roomPost(c, "/api/room/delete", "lobby"), failure("only the room creator can delete this room"));
  EXPECT_EQ(roomPost(c, "/api/room/delete", "nothere"), failure("room not found"));
  EXPECT_EQ(roomPost(d, "/api/room/delete", "r-admin"), ok());
  EXPECT_EQ(roomPost(e, "/api/room/delete", "r-sub"), ok());
  EXPECT_EQ(creatorOf(b, "r-admin"), "");
  EXPECT_EQ(creatorOf(b, "r-sub"), "");
  EXPECT_EQ(creatorOf(b, "lobby"), a.peerId);

  // ---- C dies without leaving: B fails to reach it, D still gets A's message --------------
  c.proc->kill();
  auto sentAt = Clock::now();
  EXPECT_EQ(send(a, "lobby", "after c died"), ok());
  ASSERT_TRUE(eventually([&] { return countText(d, "lobby", "after c died") == 1; }, 5s)) << all();
  const double dLatency = std::chrono::duration<double>(Clock::now() - sentAt).count();
  EXPECT_LE(dLatency, 2.0);
  EXPECT_TRUE(b.waitLine("[ROOM RELAY] Failed to reach " + shortId(c.peerId) + "...", 10s)) << b.dump();
  std::printf("D had the message %.3f s after the send began\n", dLatency);

  // ---- D killed mid-burst: its history file is whole -------------------------------------
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(send(a, "lobby", "burst " + std::to_string(i)), ok());
    if (i == 12) {
      ASSERT_TRUE(eventually([&] { return countText(d, "lobby", "burst 5") == 1; }, 5s)) << d.dump();
      d.proc->kill();
    }
  }
  auto dFile = quorvane::json::parse(readFile(d.data() / "publictalk.json"));
  ASSERT_TRUE(dFile && dFile->is_object()) << readFile(d.data() / "publictalk.json");
  const std::size_t dStored = (*dFile)["lobby"]["messages"].size();
  EXPECT_GE(dStored, 7u);
  EXPECT_EQ(mode(d.data() / "publictalk.json"), 0600u);

  // ---- The creator deletes; B dies: E answers from the gossip cache; B restarts ----------
  EXPECT_EQ(roomPost(a, "/api/room/delete", "lobby"), ok());
  EXPECT_EQ(mode(b.data() / "rooms.json"), 0600u);
  b.proc->kill();
  auto cached = api(e, "/api/rooms");
  ASSERT_TRUE(cached["rooms"].is_array() && !cached["rooms"].empty()) << cached.dump();
  for (const auto& r : cached["rooms"]) {
    EXPECT_EQ(r["peer_ids"], Json::array()) << cached.dump();
    EXPECT_EQ(r["creator_id"], "") << cached.dump();
    if (r["room"] == "kept") {
      EXPECT_EQ(r["peer_count"], 1);
    }
  }
  EXPECT_TRUE(e.waitLine("[ROOMS] Bootnode unavailable, using locally cached rooms from gossip (no peer IDs available)"));
  b.start();
  EXPECT_TRUE(b.waitLine("[BOOTNODE] Loaded 1 rooms from disk")) << b.dump();
  EXPECT_EQ(creatorOf(b, "lobby"), "");
  EXPECT_EQ(creatorOf(b, "kept"), a.peerId);

  d.start(bootAddr2);
  ASSERT_TRUE(d.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << d.dump();
  ASSERT_TRUE(eventually([&] { return http(d.name, "GET", kPortal + "/api/nodeinfo").status == 200; }, 20s));
  EXPECT_EQ(history(d, "lobby").size(), dStored);
}
