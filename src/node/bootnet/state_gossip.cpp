// Bootnode state gossip: every 5 s a bootnode pushes the room list (member counts), the
// page visibility, the sub-administrators and the bootnode aliases to every connected
// peer, each kind on its own protocol. Receivers accept them only from the bootnodes of
// their start-up bootstrap list: rooms and sub-administrators and aliases replace the
// receiver's copy, page flags merge per key.

#include <memory>
#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr auto kStateGossipPeriod = std::chrono::seconds(5);

// Sends one tick's snapshot to every connected peer except the node itself, bootnodes
// included; a snapshot still waiting for an earlier one to a peer is replaced by the
// newer. Returns the number of targets.
std::size_t broadcast(Node& n, const char* protocol, std::string line) {
  return pushToAll(n, pushTargets(n, n.PeerID(), false), protocol, std::move(line), PushKind::Snapshot);
}

// Runs `tick` every 5 s (the first 5 s after start) until `ctx` ends.
template <typename Tick>
void every5s(const Context& ctx, Tick tick) {
  while (ctx.sleep_for(kStateGossipPeriod)) tick();
}

// The common receiving steps: the sender check, then one decoded message.
std::optional<json::Json> acceptedMessage(Node& n, const p2p::JsonRequest& req) {
  if (!acceptPushSender(n, req)) return std::nullopt;
  auto value = readMessage(req);
  if (!value) return std::nullopt;
  return std::move(*value);
}

template <typename Map>
std::unordered_map<typename Map::key_type, typename Map::mapped_type> toUnordered(const Map& m) {
  return {m.begin(), m.end()};
}

}  // namespace

// ---- Rooms ---------------------------------------------------------------------------------

void Node::periodicRoomGossip(const Context& loopCtx) {
  every5s(loopCtx, [this] {
    json::Json rooms = json::Json::object();
    {
      std::shared_lock lock(roomRegistryMu);
      for (const auto& [room, members] : roomRegistry) rooms[room] = members.size();
    }
    if (rooms.empty()) return;
    auto targets = broadcast(*this, proto::kRoomGossip, jsonLine(json::Json{{"rooms", rooms}}));
    if (targets > 0) log::line("[ROOM GOSSIP] Periodic broadcast: {} rooms to {} peers", rooms.size(), targets);
  });
}

std::optional<std::string> Node::handleRoomGossip(p2p::JsonRequest req) {
  if (!acceptPushSender(*this, req, "[ROOM GOSSIP]")) return std::nullopt;
  const std::string sender = req.peer.to_base58();
  auto value = readMessage(req);
  std::map<std::string, std::int64_t> rooms;
  std::optional<Error> error;
  if (value) {
    MessageFields f(*value, "RoomGossip");
    rooms = f.intMap("rooms");
    error = f.error();
  } else {
    error = value.error();
  }
  if (error) {
    log::line("[ROOM GOSSIP] Failed to decode: {}", log::sanitize(error->message()));
    return std::nullopt;
  }
  log::line("[ROOM GOSSIP] Received {} available rooms from bootnode {}", rooms.size(), log::short_id_dots(sender));
  auto inOrder = applyInOrder(*this, req);
  {
    std::unique_lock lock(availableRoomsMu);
    availableRooms.clear();
    for (const auto& [room, count] : rooms) availableRooms[room] = static_cast<int>(count);
  }
  log::line("[ROOM GOSSIP] Cached {} available rooms", rooms.size());
  return std::nullopt;
}

// ---- Page visibility (merge per key) ---------------------------------------------------------

void Node::periodicPageVisibilityGossip(const Context& loopCtx) {
  every5s(loopCtx, [this] {
    auto pages = GetPageVisibility();
    if (pages.empty()) return;
    json::Json msg = {{"pages", json::Json(pages)}};
    (void)broadcast(*this, proto::kPageVisibility, jsonLine(msg));
  });
}

std::optional<std::string> Node::handlePageVisibilityGossip(p2p::JsonRequest req) {
  auto value = acceptedMessage(*this, req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "PageVisibilityGossip");
  auto pages = f.flags("pages");
  if (!f.ok()) return std::nullopt;
  auto inOrder = applyInOrder(*this, req);
  applyPageVisibility(toUnordered(pages));
  return std::nullopt;
}

// ---- Sub-administrators (replace) -------------------------------------------------------------

void Node::periodicSubAdminGossip(const Context& loopCtx) {
  every5s(loopCtx, [this] {
    json::Json msg = {{"sub_admins", json::Json(GetSubAdmins())}};
    (void)broadcast(*this, proto::kSubAdmins, jsonLine(msg));
  });
}

std::optional<std::string> Node::handleSubAdminGossip(p2p::JsonRequest req) {
  auto value = acceptedMessage(*this, req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "SubAdminGossip");
  auto ids = f.texts("sub_admins");
  if (!f.ok()) return std::nullopt;
  auto inOrder = applyInOrder(*this, req);
  applySubAdmins(ids);
  return std::nullopt;
}

// ---- Bootnode aliases (replace) ----------------------------------------------------------------

void Node::periodicBootnodeAliasGossip(const Context& loopCtx) {
  every5s(loopCtx, [this] {
    json::Json aliases = json::Json::object();
    for (const auto& [id, alias] : GetBootnodeAliases()) aliases[id] = alias;
    json::Json msg = {{"aliases", aliases}};
    (void)broadcast(*this, proto::kBootnodeAliases, jsonLine(msg));
  });
}

std::optional<std::string> Node::handleBootnodeAliasGossip(p2p::JsonRequest req) {
  auto value = acceptedMessage(*this, req);
  if (!value) return std::nullopt;
  MessageFields f(*value, "BootnodeAliasGossip");
  auto aliases = f.textMap("aliases");
  if (!f.ok()) return std::nullopt;
  auto inOrder = applyInOrder(*this, req);
  applyBootnodeAliases(toUnordered(aliases));
  return std::nullopt;
}

}  // namespace quorvane::node
