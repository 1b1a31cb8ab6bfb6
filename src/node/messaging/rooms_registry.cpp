// The bootnode room registry: members with their addresses and the creator of every
// room, served on "/quorvane/roomreg/1.0.0" and kept in rooms.json.
//
// The requester is always the stream's authenticated remote peer: the request's "peer"
// field is read and ignored, so a node can register, deregister or delete only as
// itself. The handler holds `roomRegistryMu` for writing for the whole decision, the file
// write included, which also serialises the saves of rooms.json.

#include <filesystem>
#include <mutex>

#include "node/core/node.h"
#include "node/messaging/rooms.h"
#include "p2p/host.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr const char* kRoomsFile = "rooms.json";

// Who may delete a room: its creator, the main administrator or a sub-administrator.
// The caller holds `roomRegistryMu`; the sub-administrator test takes its own lock after it.
std::optional<std::string> deleteRefusal(const Node& n, const std::string& room, const std::string& requester) {
  auto it = n.roomCreators.find(room);
  if (it == n.roomCreators.end()) return kRoomNotFound;
  if (it->second != requester && !n.IsAdminOrSubAdmin(requester)) return kOnlyCreatorDeletes;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Node::handleRoomRegistry(p2p::JsonRequest req) {
  auto request = decodeRoomRegistryRequest(req.message);
  if (!request) {
    log::line("[ROOM REGISTRY ERROR] Failed to decode request: {}", log::sanitize(request.error().message()));
    return encodeFailureAnswer(request.error().message());
  }
  const std::string requester = req.peer.to_base58();
  const std::string& op = request->Op;
  const std::string& room = request->Room;
  if (op != "list") {
    log::line("[ROOM REGISTRY] {}: peer {} {} room {}", log::sanitize(op), log::short_id(requester), log::sanitize(op),
              log::sanitize(room));
  }
  std::vector<RoomPeerInfo> peers;
  std::vector<RoomWithPeers> listed;
  {
    std::unique_lock lock(roomRegistryMu);
    if (op == "join") {
      auto it = roomRegistry.find(room);
      if (it == roomRegistry.end()) {
        it = roomRegistry.emplace(room, std::unordered_map<std::string, std::vector<std::string>>{}).first;
        roomCreators[room] = requester;
        log::line("[ROOM REGISTRY] Room {} created by {}", log::sanitize(room), log::short_id(requester));
      }
      for (const auto& [peer, addrs] : it->second) peers.push_back(RoomPeerInfo{peer, addrs});
      it->second[requester] = request->Addrs;
      log::line("[ROOM REGISTRY] Room {} now has {} peers", log::sanitize(room), it->second.size());
      saveRoomsToDisk();
    } else if (op == "leave") {
      if (auto it = roomRegistry.find(room); it != roomRegistry.end()) {
        it->second.erase(requester);
        if (it->second.empty()) {
          roomRegistry.erase(it);
          roomCreators.erase(room);
        }
      }
      saveRoomsToDisk();
    } else if (op == "list") {
      for (const auto& [name, members] : roomRegistry) {
        RoomWithPeers info{name, static_cast<std::int64_t>(members.size()), {}, {}};
        for (const auto& [peer, addrs] : members) info.PeerIds.push_back(peer);
        if (auto c = roomCreators.find(name); c != roomCreators.end()) info.CreatorId = c->second;
        listed.push_back(std::move(info));
      }
      log::line("[ROOM REGISTRY] Listing {} rooms", listed.size());
    } else if (op == "delete") {
      if (auto refusal = deleteRefusal(*this, room, requester)) {
        return encodeRoomRegistryResponse(false, {}, {}, *refusal);
      }
      roomRegistry.erase(room);
      roomCreators.erase(room);
      log::line("[ROOM REGISTRY] Room {} deleted by {}", log::sanitize(room), log::short_id(requester));
      saveRoomsToDisk();
    }
  }
  return encodeRoomRegistryResponse(true, peers, listed, "");
}

Status Node::DeleteRoom(const Context& callCtx, const std::string& room) {
  if (isBootnode) {
    std::unique_lock lock(roomRegistryMu);
    if (auto refusal = deleteRefusal(*this, room, PeerID())) return fail("{}", *refusal);
    roomRegistry.erase(room);
    roomCreators.erase(room);
    saveRoomsToDisk();
    return ok();
  }
  auto boot = GetFirstBootnode();
  if (!boot) return fail(boot.error().wrap("no bootnode available"));
  auto exCtx = callCtx.deadline() ? callCtx : callCtx.with_timeout(kRoomExchangeTimeout);
  auto reply = host->request(exCtx, *boot, {proto::kRoomReg}, encodeRoomRegistryRequest("delete", room, PeerID(), {}));
  if (!reply) {
    const Error& e = reply.error().error;
    switch (reply.error().stage) {
      case p2p::SendError::Stage::Open: return fail(e.wrap("failed to open room registry stream"));
      case p2p::SendError::Stage::Write: return fail(e.wrap("failed to send delete request"));
      case p2p::SendError::Stage::Read: return fail(e.wrap("failed to decode response"));
    }
  }
  auto resp = decodeRoomRegistryResponse(*reply);
  if (!resp) return fail(resp.error().wrap("failed to decode response"));
  if (!resp->Success) return fail(Error(resp->Error));
  LeaveRoom(room);
  return ok();
}

void Node::loadRoomsFromDisk() {
  auto text = file::read_file(std::filesystem::path(dataDir) / kRoomsFile);
  if (!text) return;
  auto maps = decodeRoomRegistryFile(*text);
  if (!maps) return;
  std::size_t count = 0;
  {
    std::unique_lock lock(roomRegistryMu);
    roomRegistry = std::move(maps->first);
    roomCreators = std::move(maps->second);
    count = roomRegistry.size();
  }
  log::line("[BOOTNODE] Loaded {} rooms from disk", count);
}

void Node::saveRoomsToDisk() {
  if (!isBootnode) return;
  auto st = file::write_file_atomic(std::filesystem::path(dataDir) / kRoomsFile,
                                    encodeRoomRegistryFile(roomRegistry, roomCreators), 0600);
  if (!st) log::line("[ROOM REGISTRY] Warning: Failed to save rooms.json: {}", st.error());
}

}  // namespace quorvane::node
