// The bootnode room registry: its answers, its rights, its file, and the clients that
// list and delete through it.
#include <gtest/gtest.h>

#include "node/base/system_settings.h"
#include "room_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

struct Registry {
  std::shared_ptr<Node> boot = makeRoomNode("reg-boot", true, false);

  json::Json ask(const p2p::PeerId& from, Result<std::string> text) {
    auto reply = boot->handleRoomRegistry(jsonRequest(from, std::move(text)));
    EXPECT_TRUE(reply && reply->ends_with("\n"));
    auto v = json::parse(reply.value_or("null"));
    return v ? *v : json::Json();
  }
  json::Json op(const p2p::PeerId& from, const std::string& op, const std::string& room,
                std::vector<std::string> addrs = {}, const std::string& peer = "") {
    json::Json r = {{"op", op}, {"room", room}, {"peer", peer.empty() ? from.to_base58() : peer}, {"addrs", addrs}};
    return ask(from, json::compact(r));
  }
  std::map<std::string, std::vector<std::string>> members(const std::string& room) {
    std::shared_lock lock(boot->roomRegistryMu);
    auto it = boot->roomRegistry.find(room);
    if (it == boot->roomRegistry.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  std::string creator(const std::string& room) {
    std::shared_lock lock(boot->roomRegistryMu);
    auto it = boot->roomCreators.find(room);
    return it == boot->roomCreators.end() ? "" : it->second;
  }
  std::string file() { return readText(std::filesystem::path(boot->dataDir) / "rooms.json"); }
};

TEST(RoomRegistry, JoinLeaveAndListActOnTheConnectedPeerOnly) {
  Registry r;
  auto a = randomPeer(), c = randomPeer();
  const std::string A = a.to_base58(), C = c.to_base58();

  auto first = r.op(a, "join", "lobby", {"/ip4/198.18.1.11/tcp/1"});
  EXPECT_EQ(first, (json::Json{{"success", true}, {"peers", nullptr}, {"rooms", nullptr}, {"error", ""}}));
  EXPECT_EQ(r.creator("lobby"), A);
  EXPECT_NE(r.file().find("\"lobby\": \"" + A + "\""), std::string::npos) << r.file();

  // C names A as "peer": C is registered, A's entry is untouched.
  auto second = r.op(c, "join", "lobby", {"/ip4/198.18.1.12/tcp/1"}, A);
  ASSERT_EQ(second["peers"].size(), 1u);
  EXPECT_EQ(second["peers"][0], (json::Json{{"peer", A}, {"addrs", {"/ip4/198.18.1.11/tcp/1"}}}));
  EXPECT_EQ(r.members("lobby").size(), 2u);
  EXPECT_EQ(r.members("lobby")[A], std::vector<std::string>{"/ip4/198.18.1.11/tcp/1"});

  // A re-join lists A itself and replaces its addresses.
  auto again = r.op(a, "join", "lobby", {"/ip4/198.18.1.11/tcp/2"});
  EXPECT_EQ(again["peers"].size(), 2u);
  EXPECT_EQ(r.members("lobby")[A], std::vector<std::string>{"/ip4/198.18.1.11/tcp/2"});

  auto list = r.op(a, "list", "");
  ASSERT_EQ(list["rooms"].size(), 1u);
  EXPECT_EQ(list["rooms"][0]["room"], "lobby");
  EXPECT_EQ(list["rooms"][0]["peer_count"], 2);
  EXPECT_EQ(list["rooms"][0]["creator_id"], A);
  EXPECT_EQ(list["rooms"][0]["peer_ids"].size(), 2u);
  EXPECT_TRUE(list["peers"].is_null());

  // Ops outside the four names, or in another case, change nothing.
  const std::string before = r.file();
  for (const char* bogus : {"JOIN", "Delete", "purge", ""}) {
    auto ans = r.op(c, bogus, "lobby");
    EXPECT_EQ(ans, (json::Json{{"success", true}, {"peers", nullptr}, {"rooms", nullptr}, {"error", ""}})) << bogus;
  }
  EXPECT_EQ(r.members("lobby").size(), 2u);
  EXPECT_EQ(r.file(), before);

  // The creator leaves: still the creator. C's leave naming A removes C, the last member.
  EXPECT_EQ(r.op(a, "leave", "lobby")["success"], true);
  EXPECT_EQ(r.creator("lobby"), A);
  EXPECT_EQ(r.op(c, "leave", "lobby", {}, A)["success"], true);
  EXPECT_TRUE(r.members("lobby").empty());
  EXPECT_EQ(r.creator("lobby"), "");
  // The next joiner creates it anew.
  r.op(c, "join", "lobby");
  EXPECT_EQ(r.creator("lobby"), C);

  // A leave for an unknown room succeeds and still rewrites the file.
  std::filesystem::remove(std::filesystem::path(r.boot->dataDir) / "rooms.json");
  EXPECT_EQ(r.op(a, "leave", "nowhere")["success"], true);
  EXPECT_NE(r.file().find("\"lobby\""), std::string::npos);
}

TEST(RoomRegistry, DeleteRights) {
  Registry r;
  auto a = randomPeer(), c = randomPeer(), sub = randomPeer(), admin = randomPeer();
  auto settings = std::make_shared<SystemSettings>();
  settings->adminPeerID = admin.to_base58();
  r.boot->settings = settings;
  r.boot->applySubAdmins({sub.to_base58()});

  struct Case {
    const char* who;
    p2p::PeerId peer;
    const char* error;  // empty: deleted
  };
  for (const auto& c0 : {Case{"other member", c, "only the room creator can delete this room"},
                         Case{"sub-administrator", sub, ""}, Case{"main administrator", admin, ""},
                         Case{"creator", a, ""}}) {
    if (r.creator("lobby").empty()) {
      r.op(a, "join", "lobby");
      r.op(c, "join", "lobby");
    }
    auto ans = r.op(c0.peer, "delete", "lobby");
    EXPECT_EQ(ans["success"], std::string(c0.error).empty()) << c0.who;
    EXPECT_EQ(ans["error"], c0.error) << c0.who;
    EXPECT_TRUE(ans.contains("peers") && ans["peers"].is_null()) << c0.who;
    EXPECT_EQ(r.members("lobby").empty(), std::string(c0.error).empty()) << c0.who;
  }
  auto unknown = r.op(admin, "delete", "nowhere");
  EXPECT_EQ(unknown, (json::Json{{"success", false}, {"peers", nullptr}, {"rooms", nullptr}, {"error", "room not found"}}));

  // A restarted bootnode reads the registry back; the deleted room stays gone.
  r.op(a, "join", "kept", {"/ip4/198.18.1.11/tcp/1"});
  r.op(a, "join", "gone");
  ASSERT_EQ(r.op(a, "delete", "gone")["success"], true);
  auto restarted = makeRoomNode("reg-restart", true, false);
  restarted->dataDir = r.boot->dataDir;
  restarted->loadRoomsFromDisk();
  std::shared_lock lock(restarted->roomRegistryMu);
  EXPECT_TRUE(restarted->roomRegistry.contains("kept"));
  EXPECT_FALSE(restarted->roomRegistry.contains("gone"));
  EXPECT_FALSE(restarted->roomRegistry.contains("lobby"));
  EXPECT_EQ(restarted->roomCreators.at("kept"), a.to_base58());
}

TEST(RoomRegistry, UndecodableRequestsChangeNothing) {
  Registry r;
  auto a = randomPeer();
  r.op(a, "join", "lobby");
  const std::string before = r.file();
  struct Case {
    const char* name;
    Result<std::string> text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not json", std::unexpected(Error("invalid character 'h' looking for beginning of value")),
       "invalid character 'h' looking for beginning of value"},
      {"endless value", std::unexpected(Error("json message exceeds 1048576 bytes")), "json message exceeds 1048576 bytes"},
      {"op a number", std::string(R"({"op": 1, "room": "lobby"})"),
       "json: cannot unmarshal number into field RoomRegistryRequest.op of type string"},
      {"addrs a string", std::string(R"({"op": "leave", "room": "lobby", "addrs": "x"})"),
       "json: cannot unmarshal string into field RoomRegistryRequest.addrs of type list of string"},
      {"an array", std::string("[\"leave\"]"), "json: cannot unmarshal array into value of type RoomRegistryRequest"},
  };
  for (const auto& c : cases) {
    auto ans = r.ask(a, c.text);
    EXPECT_EQ(ans, (json::Json{{"success", false}, {"error", c.error}})) << c.name;
  }
  EXPECT_EQ(r.members("lobby").size(), 1u);
  EXPECT_EQ(r.file(), before);
}

TEST(RoomRegistry, BootnodeDeletesInItsOwnRegistry) {
  auto boot = makeRoomNode("reg-own", true);
  auto other = randomPeer();
  {
    std::unique_lock lock(boot->roomRegistryMu);
    boot->roomRegistry["mine"][boot->PeerID()] = {};
    boot->roomCreators["mine"] = boot->PeerID();
    boot->roomRegistry["theirs"][other.to_base58()] = {};
    boot->roomCreators["theirs"] = other.to_base58();
  }
  auto refused = boot->DeleteRoom(boot->ctx, "theirs");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only the room creator can delete this room");
  auto missing = boot->DeleteRoom(boot->ctx, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "room not found");
  ASSERT_TRUE(boot->DeleteRoom(boot->ctx, "mine"));
  EXPECT_EQ(readText(std::filesystem::path(boot->dataDir) / "rooms.json").find("mine"), std::string::npos);
}

TEST(RoomRegistryClients, ListAndDeleteThroughTheFirstBootnode) {
  auto boot = makeRoomNode("cli-boot", true);
  serveJson(boot, proto::kRoomReg, &Node::handleRoomRegistry);
  auto a = makeRoomNode("cli-a", false, true, "alice");
  auto c = makeRoomNode("cli-c", false, true, "carol");
  trustBootnode(*a, *boot);
  trustBootnode(*c, *boot);
  connectNodes(*a, *boot);
  connectNodes(*c, *boot);

  // Without any bootnode: the delete fails, the lists fall back to an empty cache.
  auto lonely = makeRoomNode("cli-lonely", false, true, "lonely");
  auto none = lonely->DeleteRoom(lonely->ctx, "lobby");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no bootnode available: no bootnodes available");
  EXPECT_TRUE(lonely->ListAllRooms(lonely->ctx)->empty());
  EXPECT_TRUE(lonely->ListAllRoomsWithPeers(lonely->ctx)->empty());

  // A's join registers it (the discovery task), C's follows and learns A.
  ASSERT_TRUE(a->JoinRoom(a->ctx, "lobby"));
  ASSERT_TRUE(waitUntil([&] { return boot->ListAllRooms(boot->ctx)->contains("lobby"); }));
  ASSERT_TRUE(c->JoinRoom(c->ctx, "lobby"));
  ASSERT_TRUE(waitUntil([&] { return boot->ListAllRooms(boot->ctx)->at("lobby") == 2; }));
  ASSERT_TRUE(waitUntil([&] { return c->host->connectedness(a->host->id()) != p2p::Connectedness::NotConnected; }));

  auto counts = c->ListAllRooms(c->ctx);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::unordered_map<std::string, int>{{"lobby", 2}}));
  auto detailed = c->ListAllRoomsWithPeers(c->ctx);
  ASSERT_EQ(detailed->size(), 1u);
  EXPECT_EQ(detailed->at(0).CreatorId, a->PeerID());
  EXPECT_EQ(detailed->at(0).PeerIds.size(), 2u);

  // C may not delete A's room; the refusal comes back word for word and C stays joined.
  auto refused = c->DeleteRoom(c->ctx, "lobby");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only the room creator can delete this room");
  EXPECT_EQ(c->Rooms().size(), 1u);
  ASSERT_TRUE(a->DeleteRoom(a->ctx, "lobby"));
  EXPECT_TRUE(a->Rooms().empty());
  EXPECT_FALSE(boot->ListAllRooms(boot->ctx)->contains("lobby"));

  // C leaves: its deregistration reaches the bootnode in the background.
  c->LeaveRoom("lobby");
  ASSERT_TRUE(c->JoinRoom(c->ctx, "second"));
  ASSERT_TRUE(waitUntil([&] { return boot->ListAllRooms(boot->ctx)->contains("second"); }));
  c->LeaveRoom("second");
  ASSERT_TRUE(waitUntil([&] { return !boot->ListAllRooms(boot->ctx)->contains("second"); }));

  // The bootnode gone: the gossip cache answers, without member IDs or creators.
  {
    std::unique_lock lock(c->availableRoomsMu);
    c->availableRooms = {{"cached", 3}};
  }
  retire(boot);
  auto cached = c->ListAllRoomsWithPeers(c->ctx);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(cached->at(0).Room, "cached");
  EXPECT_EQ(cached->at(0).PeerCount, 3);
  EXPECT_TRUE(cached->at(0).PeerIds.empty());
  EXPECT_EQ(cached->at(0).CreatorId, "");
  EXPECT_EQ(*c->ListAllRooms(c->ctx), (std::unordered_map<std::string, int>{{"cached", 3}}));
}

}  // namespace
}  // namespace quorvane::node
