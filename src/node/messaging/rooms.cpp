// Rooms on one node: the history store and duplicate filter, joining and leaving (the
// topic, its reader, the registry join and leave), and the room lists.
//
// Every joined room has one reader task on `tasks`. It files each topic message whose
// "from" is the message's signed author, once per 10 s per (room, sender, text), and
// queues it for the console. Histories are saved whole after every recorded message; the
// snapshot is taken under `publicTalkMu` and written after it is released, serialised so
// that the newest snapshot is the one left on disk.

#include <filesystem>
#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/loaders.h"
#include "node/messaging/rooms.h"
#include "p2p/host.h"
#include "p2p/pubsub.h"
#include "util/file.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

// The exchange's own deadline when the caller gives none.
Context boundedContext(const Context& ctx) {
  return ctx.deadline() ? ctx : ctx.with_timeout(kRoomExchangeTimeout);
}

// One registry exchange with the first bootnode: the answer's text or why there is none.
Result<RoomRegistryResponse> askRegistry(Node& n, const Context& ctx, const std::string& request) {
  auto boot = n.GetFirstBootnode();
  if (!boot) return std::unexpected(boot.error());
  auto reply = n.host->request(ctx, *boot, {proto::kRoomReg}, request);
  if (!reply) return std::unexpected(reply.error().error);
  return decodeRoomRegistryResponse(*reply);
}

}  // namespace

// ---- History ---------------------------------------------------------------------------------

Result<std::unordered_map<std::string, std::vector<RoomMessage>>> loadAllPublicTalk(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  auto path = std::filesystem::path(dataDir) / "publictalk.json";
  if (!file::exists(path)) return RoomHistories{};
  auto text = file::read_file(path);
  if (!text) return std::unexpected(text.error());
  return decodePublicTalk(*text);
}

std::vector<RoomMessage> Node::GetRoomMessages(const std::string& room) const {
  std::shared_lock lock(publicTalkMu);
  if (auto it = publicTalk.find(room); it != publicTalk.end()) return it->second;
  return {};
}

bool Node::isRoomMsgSeen(const std::string& room, const std::string& from, const std::string& text) {
  const std::string key = roomMessageKey(room, from, text);
  std::lock_guard lock(seenRoomMsgsMu);
  return markRoomMessageSeen(seenRoomMsgs, key, roomClock ? roomClock() : std::chrono::system_clock::now());
}

void Node::recordRoomMessage(const std::string& room, const std::string& from, const std::string& nick,
                             const std::string& text) {
  const SysTime now = roomClock ? roomClock() : std::chrono::system_clock::now();
  RoomHistories snapshot;
  std::uint64_t version = 0;
  {
    std::unique_lock lock(publicTalkMu);
    appendToHistory(publicTalk[room], RoomMessage{room, from, nick, text, now});
    snapshot = publicTalk;
    version = ++publicTalkVersion;
  }
  std::lock_guard save(publicTalkSaveMu);
  // A later recording already wrote a newer snapshot, which includes this entry.
  if (version <= publicTalkSavedVersion) return;
  publicTalkSavedVersion = version;
  if (auto st = savePublicTalk(dataDir, snapshot); !st) {
    log::line("[ROOM] Warning: Failed to save publictalk.json: {}", st.error());
  }
}

void Node::handOnRoomMessage(Message m) { (void)msgCh.try_push(std::move(m)); }

BoundedQueue<Message>& Node::Messages() { return msgCh; }

// ---- Joining and leaving -------------------------------------------------------------------

Status Node::JoinRoom(const Context& callCtx, const std::string& room) {
  if (GetMyRegisteredDomain(callCtx).empty()) return fail(kNeedNameToJoin);
  std::unique_lock lock(mu);
  if (rooms.contains(room)) return ok();
  if (!ps) return fail("pubsub not available");
  auto topic = ps->join(roomTopic(room));
  if (!topic) return std::unexpected(topic.error());
  auto sharedTopic = std::make_shared<p2p::Topic>(std::move(*topic));
  // A failed subscribe gives the topic handle back: a kept handle would pin the topic, and
  // the next join must start afresh.
  Status hook = roomSubscribeHook ? roomSubscribeHook(room) : ok();
  auto sub = hook ? sharedTopic->subscribe() : Result<p2p::Subscription>(std::unexpected(hook.error()));
  if (!sub) {
    (void)sharedTopic->close();
    return std::unexpected(sub.error());
  }
  auto sharedSub = std::make_shared<p2p::Subscription>(std::move(*sub));
  // The reader lives as long as the room stays joined or the node runs, whatever the
  // caller's own scope (a route's ends when it answers).
  Context readerCtx = ctx.with_cancel();
  rooms[room] = Room{sharedTopic, sharedSub, [readerCtx] { readerCtx.cancel(); }};
  if (!tasks) {
    log::line("[ROOM] Warning: no task group, room {} has no reader", log::sanitize(room));
    return ok();
  }
  if (!isBootnode) {
    (void)tasks->spawn("room-discovery", [this, room](const Context& taskCtx) { discoverRoomPeers(taskCtx, room); });
  }
  (void)tasks->spawn("room-reader", [this, room, readerCtx, sharedSub](const Context&) {
    const std::string self = PeerID();
    while (!readerCtx.done()) {
      auto msg = sharedSub->next(readerCtx);
      if (!msg) {
        // `next` gives up after its own 30 s; any other failure is a cancel or a dead
        // subscription, which ends the reader.
        if (readerCtx.done() || !msg.error().contains("deadline exceeded")) return;
        continue;
      }
      if (msg->received_from.to_base58() == self) continue;
      auto m = decodeRoomTopicMessage(msg->data);
      if (!m) continue;
      if (m->From != msg->from.to_base58()) continue;
      if (isRoomMsgSeen(room, m->From, m->Text)) continue;
      recordRoomMessage(room, m->From, m->Nick, m->Text);
      handOnRoomMessage(Message{room, m->Nick, m->Text, m->From});
    }
  });
  return ok();
}

void Node::LeaveRoom(const std::string& room) {
  {
    std::unique_lock lock(mu);
    auto it = rooms.find(room);
    if (it == rooms.end()) return;
    if (it->second.cancel) it->second.cancel();
    // The subscription ends before the topic closes, so that a later join can take the
    // same topic again.
    if (it->second.sub) it->second.sub->cancel();
    if (it->second.topic) (void)it->second.topic->close();
    rooms.erase(it);
  }
  if (!isBootnode && tasks) {
    (void)tasks->spawn("room-leave", [this, room](const Context&) { notifyRoomLeave(room); });
  }
}

std::vector<std::string> Node::Rooms() const {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(rooms.size());
  for (const auto& [name, r] : rooms) out.push_back(name);
  return out;
}

void Node::discoverRoomPeers(const Context& taskCtx, const std::string& room) {
  if (isBootnode) return;
  std::vector<std::string> addrs;
  for (const auto& a : host->addrs()) addrs.push_back(a.to_string());
  auto boot = GetFirstBootnode();
  if (!boot) {
    log::line("[ROOM] No bootnode available: {}", boot.error());
    return;
  }
  auto exCtx = taskCtx.with_timeout(kRoomExchangeTimeout);
  auto reply = host->request(exCtx, *boot, {proto::kRoomReg}, encodeRoomRegistryRequest("join", room, PeerID(), addrs));
  if (!reply) {
    switch (reply.error().stage) {
      case p2p::SendError::Stage::Open:
        log::line("[ROOM] Failed to open room registry stream: {}", reply.error().error);
        break;
      case p2p::SendError::Stage::Write:
        log::line("[ROOM] Failed to send room join request: {}", reply.error().error);
        break;
      case p2p::SendError::Stage::Read:
        log::line("[ROOM] Failed to decode room registry response: {}", reply.error().error);
        break;
    }
    return;
  }
  auto resp = decodeRoomRegistryResponse(*reply);
  if (!resp) {
    log::line("[ROOM] Failed to decode room registry response: {}", log::sanitize(resp.error().message()));
    return;
  }
  if (!resp->Success) {
    log::line("[ROOM] Room registry error: {}", log::sanitize(resp->Error));
    return;
  }
  log::line("[ROOM] Room {} has {} other peers", log::sanitize(room), resp->Peers.size());
  const std::string self = PeerID();
  for (const auto& entry : resp->Peers) {
    if (entry.Peer == self) continue;
    const std::string shown = log::sanitize(log::short_id(entry.Peer));
    auto id = p2p::PeerId::parse(entry.Peer);
    if (!id) {
      log::line("[ROOM] Invalid peer ID from registry: {}", id.error());
      continue;
    }
    if (host->connectedness(*id) != p2p::Connectedness::NotConnected) {
      log::line("[ROOM] Already connected to peer {}", shown);
      continue;
    }
    std::vector<p2p::Multiaddr> parsed;
    for (const auto& a : entry.Addrs) {
      if (auto ma = p2p::Multiaddr::parse(a)) parsed.push_back(*ma);
    }
    if (parsed.empty()) {
      log::line("[ROOM] No valid addresses for peer {}", shown);
      continue;
    }
    log::line("[ROOM] Connecting to peer {} in room {}...", shown, log::sanitize(room));
    if (auto st = host->connect(taskCtx.with_timeout(kRoomExchangeTimeout), *id, parsed); !st) {
      log::line("[ROOM] Failed to connect to peer {}: {}", shown, st.error());
    } else {
      log::line("[ROOM] Successfully connected to peer {}", shown);
    }
  }
}

void Node::notifyRoomLeave(const std::string& room) {
  auto boot = GetFirstBootnode();
  if (!boot || !host) return;
  // One-way: the answer is not read.
  p2p::RequestOptions oneWay;
  oneWay.expect_reply = false;
  (void)host->request(ctx.with_timeout(kRoomLeaveTimeout), *boot, {proto::kRoomReg},
                      encodeRoomRegistryRequest("leave", room, PeerID(), {}), oneWay);
}

// ---- Listing -----------------------------------------------------------------------------------

std::unordered_map<std::string, int> Node::GetAvailableRooms() const {
  std::shared_lock lock(availableRoomsMu);
  return availableRooms;
}

Result<std::unordered_map<std::string, int>> Node::ListAllRooms(const Context& callCtx) {
  std::unordered_map<std::string, int> out;
  if (isBootnode) {
    std::shared_lock lock(roomRegistryMu);
    for (const auto& [room, members] : roomRegistry) out[room] = static_cast<int>(members.size());
    return out;
  }
  auto resp = askRegistry(*this, boundedContext(callCtx), encodeRoomRegistryRequest("list", "", "", {}, true));
  if (resp && resp->Success) {
    for (const auto& r : resp->Rooms) out[r.Room] = static_cast<int>(r.PeerCount);
    return out;
  }
  log::line("[ROOMS] Bootnode unavailable, using locally cached rooms from gossip");
  return GetAvailableRooms();
}

Result<std::vector<RoomWithPeers>> Node::ListAllRoomsWithPeers(const Context& callCtx) {
  std::vector<RoomWithPeers> out;
  if (isBootnode) {
    std::shared_lock lock(roomRegistryMu);
    for (const auto& [room, members] : roomRegistry) {
      RoomWithPeers r{room, static_cast<std::int64_t>(members.size()), {}, {}};
      for (const auto& [peer, addrs] : members) r.PeerIds.push_back(peer);
      if (auto it = roomCreators.find(room); it != roomCreators.end()) r.CreatorId = it->second;
      out.push_back(std::move(r));
    }
    return out;
  }
  auto resp = askRegistry(*this, boundedContext(callCtx), encodeRoomRegistryRequest("list", "", "", {}, true));
  if (resp && resp->Success) return std::move(resp->Rooms);
  log::line("[ROOMS] Bootnode unavailable, using locally cached rooms from gossip (no peer IDs available)");
  for (const auto& [room, count] : GetAvailableRooms()) out.push_back(RoomWithPeers{room, count, {}, {}});
  return out;
}

}  // namespace quorvane::node
