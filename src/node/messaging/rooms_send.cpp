// Room messages in flight: the node's own send (topic publish plus a relay copy through
// the first bootnode), the bootnode's relay with its per-member fan-out, and the
// members' broadcast handler.
//
// Senders are taken from connections, not from message fields: a bootnode forwards what
// it relays under the relaying peer's ID, and a member accepts a broadcast's "from" only
// when the stream comes from that peer itself or from a known bootnode. Relay and fan-out
// copies run on `tasks` under the node's scope with their own 5 s deadline, so a caller
// that returns at once (a route) does not cut them off.

#include <mutex>

#include "node/core/node.h"
#include "node/messaging/rooms.h"
#include "p2p/host.h"
#include "p2p/pubsub.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

Status Node::Send(const Context& callCtx, const std::string& room, const std::string& text) {
  const std::string nickName = GetMyRegisteredDomain(callCtx);
  if (nickName.empty()) return fail(kNeedNameToChat);
  std::shared_ptr<p2p::Topic> topic;
  {
    std::shared_lock lock(mu);
    auto it = rooms.find(room);
    if (it == rooms.end()) return fail("room not joined: {}", room);
    topic = it->second.topic;
  }
  const std::string self = PeerID();
  const std::string payload = encodeRoomTopicMessage(Message{room, nickName, text, self});
  // Marks our own copy, so one that comes back through the bootnode is dropped.
  (void)isRoomMsgSeen(room, self, text);
  if (auto st = topic->publish(callCtx, payload); !st) {
    log::line("[ROOM SEND ERROR] GossipSub publish failed: {}", st.error());
  }
  if (!isBootnode && tasks) {
    (void)tasks->spawn("room-relay", [this, room, nickName, text](const Context& taskCtx) {
      sendRoomMessageViaRelay(taskCtx, room, nickName, text);
    });
  }
  recordRoomMessage(room, self, nickName, text);
  return ok();
}

void Node::sendRoomMessageViaRelay(const Context& taskCtx, const std::string& room, const std::string& nickName,
                                   const std::string& text) {
  auto boot = GetFirstBootnode();
  if (!boot) return;
  // The relay copy never dials: a bootnode we are not connected to gets nothing.
  if (host->connectedness(*boot) == p2p::Connectedness::NotConnected) return;
  auto reply = host->request(taskCtx.with_timeout(kRoomRelayTimeout), *boot, {proto::kRoomMsg},
                             encodeRoomRelayMessage(RoomRelayMessage{room, PeerID(), nickName, text}));
  if (!reply) {
    switch (reply.error().stage) {
      case p2p::SendError::Stage::Open:
        log::line("[ROOM RELAY] Failed to connect to bootnode: {}", reply.error().error);
        break;
      case p2p::SendError::Stage::Write:
        log::line("[ROOM RELAY] Failed to send message: {}", reply.error().error);
        break;
      case p2p::SendError::Stage::Read:
        log::line("[ROOM RELAY] Failed to read response: {}", reply.error().error);
        break;
    }
    return;
  }
  auto ack = json::parse(*reply);
  if (!ack || !ack->is_object()) {
    log::line("[ROOM RELAY] Failed to read response: {}", ack ? Error("not an object") : ack.error());
    return;
  }
  auto success = ack->find("success");
  if (success != ack->end() && success->is_boolean() && success->get<bool>()) {
    auto delivered = ack->find("delivered");
    std::int64_t n = delivered != ack->end() && delivered->is_number_integer() ? delivered->get<std::int64_t>() : 0;
    log::line("[ROOM RELAY] Message relayed to {} peers", n);
  }
}

std::optional<std::string> Node::handleRoomMessageRelay(p2p::JsonRequest req) {
  auto msg = decodeRoomRelayMessage(req.message);
  if (!msg) {
    log::line("[ROOM RELAY ERROR] Failed to decode message: {}", log::sanitize(msg.error().message()));
    return encodeFailureAnswer(msg.error().message());
  }
  const std::string sender = req.peer.to_base58();
  msg->From = sender;
  log::line("[ROOM RELAY] Broadcasting message from {} to room {}", log::sanitize(msg->Nick), log::sanitize(msg->Room));
  std::vector<std::string> members;
  {
    std::shared_lock lock(roomRegistryMu);
    if (auto it = roomRegistry.find(msg->Room); it != roomRegistry.end()) {
      for (const auto& [peer, addrs] : it->second) members.push_back(peer);
    }
  }
  if (members.empty()) {
    log::line("[ROOM RELAY] No peers in room {}", log::sanitize(msg->Room));
    return std::string("{\"success\":true,\"delivered\":0}\n");
  }
  std::vector<p2p::PeerId> targets;
  for (const auto& member : members) {
    if (member == sender) continue;
    if (auto id = p2p::PeerId::parse(member)) targets.push_back(std::move(*id));
  }
  // All copies go out in one bridge call, side by side, each with its own deadline: a
  // task and a blocking wait per member made the fan-out's cost grow with thread switches.
  // The outcomes arrive together, and their lines go out together.
  std::int64_t started = 0;
  if (!targets.empty()) {
    const auto count = static_cast<std::int64_t>(targets.size());
    auto payload = encodeRoomRelayMessage(*msg);
    bool spawned = tasks && tasks->spawn("room-fanout", [this, targets = std::move(targets),
                                                         payload = std::move(payload)](const Context& taskCtx) {
      auto results = host->send_each(taskCtx.with_timeout(kRoomRelayTimeout), targets, {proto::kRoomBroadcast},
                                     payload, kRoomRelayTimeout);
      std::vector<std::string> lines;
      lines.reserve(results.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string shown = log::sanitize(log::short_id_dots(targets[i].to_base58()));
        const auto& sent = results[i];
        if (sent) {
          lines.push_back(fmt::format("[ROOM RELAY] Delivered message to {}", shown));
        } else if (sent.error().stage == p2p::SendError::Stage::Open) {
          lines.push_back(fmt::format("[ROOM RELAY] Failed to reach {}: {}", shown, sent.error().error));
        } else {
          lines.push_back(fmt::format("[ROOM RELAY] Failed to send to {}: {}", shown, sent.error().error));
        }
      }
      log::write_lines(lines);
    });
    if (spawned) started = count;
  }
  log::line("[ROOM RELAY] Broadcasted to {} peers in room {}", started, log::sanitize(msg->Room));
  return fmt::format("{{\"success\":true,\"delivered\":{}}}\n", started);
}

std::optional<std::string> Node::handleRoomBroadcast(p2p::JsonRequest req) {
  auto msg = decodeRoomRelayMessage(req.message);
  if (!msg) {
    log::line("[ROOM BROADCAST ERROR] Failed to decode message: {}", log::sanitize(msg.error().message()));
    return std::nullopt;
  }
  const std::string sender = req.peer.to_base58();
  // A known bootnode vouches for the sender it forwards; anyone else speaks for itself.
  if (!IsBootnodePeer(sender) && msg->From != sender) return std::nullopt;
  log::line("[ROOM BROADCAST] Received message in room {} from {}", log::sanitize(msg->Room), log::sanitize(msg->Nick));
  if (isRoomMsgSeen(msg->Room, msg->From, msg->Message)) {
    log::line("[ROOM BROADCAST] Skipping duplicate message in room {} from {}", log::sanitize(msg->Room),
              log::sanitize(msg->Nick));
    return std::nullopt;
  }
  recordRoomMessage(msg->Room, msg->From, msg->Nick, msg->Message);
  handOnRoomMessage(Message{msg->Room, msg->Nick, msg->Message, msg->From});
  return std::nullopt;
}

}  // namespace quorvane::node
