// Banning and unbanning peers. A ban is a blacklist entry of the peer-management
// contract; bootnodes write it with their own wallet (the contract's node manager), then
// tell the network over the ban topic, notify the banned peer and drop it.

#include <chrono>
#include <ctime>

#include "chain/peer_manager.h"
#include "node/base/bootnode_activity.h"
#include "node/base/bootnode_pool.h"
#include "node/core/node.h"
#include "node/admin/bans.h"
#include "node/admin/two_texts.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "p2p/pubsub.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminBanProtocol = "/quorvane/admin/ban/1.0.0";
constexpr const char* kBanNotifyProtocol = "/quorvane/ban-notify/1.0.0";
constexpr auto kBanOpenTimeout = 10s;
// The bootnode answers after the whole sequence (a mined write, up to about 66 s).
constexpr auto kBanReplyTimeout = 90s;
constexpr auto kBlacklistWriteTimeout = 60s;
constexpr auto kNoticeOpenTimeout = 5s;
constexpr auto kNoticeWriteTimeout = 30s;
constexpr auto kStreamWriteTimeout = 30s;
constexpr auto kGossipPublishTimeout = 30s;
constexpr auto kDisconnectPause = 500ms;

std::string ackLine(const Status& st) {
  json::Record ack;
  ack["success"] = st.has_value();
  if (!st) ack["error"] = st.error().message();
  return json::write(ack) + "\n";
}

// Holds the bootnode's activity record for one execution.
class ActivityRecord {
 public:
  ActivityRecord(std::string self, const char* action, const std::string& target) : self_(std::move(self)) {
    SetBootnodeActivity(self_, action, target);
  }
  ~ActivityRecord() { ClearBootnodeActivity(self_); }
  ActivityRecord(const ActivityRecord&) = delete;
  ActivityRecord& operator=(const ActivityRecord&) = delete;

 private:
  std::string self_;
};

Status sendBanRequest(Node& n, const std::string& peerId, bool ban) {
  p2p::PeerId bootnode = n.bootnodePool ? n.bootnodePool->GetAvailableBootnodeForAdmin() : p2p::PeerId();
  if (bootnode.empty()) return fail("no managePeers-capable bootnodes available (requires /m flag in DNS)");
  const char* action = ban ? "ban" : "unban";
  log::line("[ADMIN] Sending {} request to bootnode {} for peer: {}", action, log::short_id(bootnode.to_base58()),
            log::sanitize(peerId));

  auto stream = n.host->new_stream(n.ctx.with_timeout(kBanOpenTimeout), bootnode, {kAdminBanProtocol});
  if (!stream) return wrapped(stream, "failed to connect to bootnode");
  json::Record request;
  request["action"] = action;
  request["peer_id"] = peerId;
  if (auto st = p2p::write_json(n.ctx.with_timeout(kStreamWriteTimeout), *stream, request); !st) {
    (void)stream->close();
    return wrapped(st, ban ? "failed to send ban request" : "failed to send unban request");
  }
  auto reply = p2p::read_json_text(n.ctx.with_timeout(kBanReplyTimeout), *stream);
  (void)stream->close();
  if (!reply) return wrapped(reply, "failed to read response");
  auto ack = json::parse(*reply);
  if (!ack) return wrapped(ack, "failed to read response");
  if (!ack->is_object()) return fail("failed to read response: reply is not an object");
  auto success = ack->find("success");
  if (success != ack->end() && success->is_boolean() && success->get<bool>()) {
    log::line("[ADMIN] Bootnode confirmed {} for peer: {}", action, log::sanitize(peerId));
    return ok();
  }
  auto error = ack->find("error");
  return fail("{}", error != ack->end() && error->is_string() ? error->get<std::string>() : std::string());
}

}  // namespace

Status Node::BanPeer(const std::string& peerId) {
  if (isBootnode) return executeBanPeer(peerId);
  return sendBanRequest(*this, peerId, true);
}

Status Node::UnbanPeer(const std::string& peerId) {
  if (isBootnode) return executeUnbanPeer(peerId);
  return sendBanRequest(*this, peerId, false);
}

std::optional<std::string> Node::handleAdminBanRequest(p2p::JsonRequest req) {
  const std::string from = req.peer.to_base58();
  log::line("[ADMIN] Received ban request from {}", log::short_id_dots(from));
  // The sender's identity alone decides; the request is not looked at before.
  if (!IsAdminOrSubAdmin(from)) {
    log::line("[ADMIN] Rejected ban request from unauthorized peer: {}", log::short_id_dots(from));
    return ackLine(fail("admin access required"));
  }
  auto fields = decodeTwoTexts(req.message, "AdminBanRequest", "action", "peer_id");
  if (!fields) {
    log::line("[ADMIN] Failed to decode ban request: {}", fields.error());
    return ackLine(fail("invalid request format"));
  }
  const auto& [action, peerId] = *fields;
  Status st;
  if (action == "ban") st = executeBanPeer(peerId);
  else if (action == "unban") st = executeUnbanPeer(peerId);
  else st = fail("unknown action: {}", action);
  if (!st) log::line("[ADMIN] Ban request failed: {}", st.error());
  return ackLine(st);
}

Status Node::executeBanPeer(const std::string& peerId) {
  const std::string shown = log::sanitize(peerId);
  log::line("[ADMIN] Banning peer via smart contract: {}", shown);
  ActivityRecord activity(PeerID(), "ban", peerId);
  if (!peerManager) return fail("peer manager not initialized");
  if (auto st = peerManager->AddToBlacklist(ctx.with_timeout(kBlacklistWriteTimeout), peerId); !st)
    return wrapped(st, "failed to add peer to blacklist");

  broadcastBanGossip(peerId, true);
  auto decoded = p2p::PeerId::parse(peerId);
  if (decoded) sendBanNotification(peerId);
  (void)ctx.sleep_for(kDisconnectPause);
  if (decoded && host && host->connectedness(*decoded) != p2p::Connectedness::NotConnected) {
    log::line("[ADMIN] Disconnecting banned peer: {}", shown);
    (void)host->close_peer(*decoded);
  }
  forgetBannedPeer(*this, peerId);
  log::line("[ADMIN] Peer {} has been banned on blockchain and disconnected", shown);
  return ok();
}

void forgetBannedPeer(Node& n, const std::string& peerId) {
  {
    std::unique_lock lock(n.peerRegistryMu);
    n.peerRegistry.erase(peerId);
  }
  std::unique_lock lock(n.onlinePeersMu);
  n.onlinePeers.erase(peerId);
  n.onlineLastSeen.erase(peerId);
}

Status Node::executeUnbanPeer(const std::string& peerId) {
  const std::string shown = log::sanitize(peerId);
  log::line("[ADMIN] Unbanning peer via smart contract: {}", shown);
  ActivityRecord activity(PeerID(), "unban", peerId);
  if (!peerManager) return fail("peer manager not initialized");
  if (auto st = peerManager->RemoveFromBlacklist(ctx.with_timeout(kBlacklistWriteTimeout), peerId); !st)
    return wrapped(st, "failed to remove peer from blacklist");
  broadcastBanGossip(peerId, false);
  log::line("[ADMIN] Peer {} has been unbanned on blockchain", shown);
  return ok();
}

void Node::sendBanNotification(const std::string& peerId) {
  auto target = p2p::PeerId::parse(peerId);
  if (!target || !host) return;
  json::Record notice;
  notice["message"] = "You have been banned from the network by an administrator.";
  notice["type"] = "banned";
  auto sent = host->send_and_close(ctx.with_timeout(kNoticeOpenTimeout), *target, {kBanNotifyProtocol},
                                   json::write(notice) + "\n", kNoticeWriteTimeout);
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[ADMIN] Could not send ban notification to {}: {}", log::short_id(peerId), sent.error().error);
    return;
  }
  log::line("[ADMIN] Ban notification sent to {}", log::short_id(peerId));
}

void Node::broadcastBanGossip(const std::string& peerId, bool ban) {
  if (!banTopic) {
    log::line("[BAN GOSSIP] Warning: Ban topic not initialized");
    return;
  }
  const char* type = ban ? "ban" : "unban";
  json::Record msg;
  msg["type"] = type;
  msg["peer_id"] = peerId;
  msg["timestamp"] = static_cast<std::int64_t>(std::time(nullptr));
  if (auto st = banTopic->publish(ctx.with_timeout(kGossipPublishTimeout), json::write(msg)); !st) {
    log::line("[BAN GOSSIP] Failed to publish message: {}", st.error());
    return;
  }
  log::line("[BAN GOSSIP] Broadcasted {} notification for peer: {}", type, log::short_id_dots(peerId));
}

}  // namespace quorvane::node
