// Editing and deleting sent messages: the local change, its announcement to the peer
// (direct stream, else the bootnode relay) and the handlers that apply or pass it on.
// Messages are addressed by their index in the sender's list; nothing is answered on
// either protocol, so an announcement is never confirmed.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/dm_wire.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kAnnounceTimeout = 30s;
constexpr auto kRelayTargetTimeout = 10s;

enum class Change { Edit, Delete };

Status changeOwnMessage(Node& n, const std::string& peerId, std::int64_t index, Change change,
                               const std::string& newText) {
  const std::string self = n.PeerID();
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(n.dmStorageMu);
    auto it = n.dmStorage.find(peerId);
    if (it == n.dmStorage.end() || index < 0 || index >= static_cast<std::int64_t>(it->second.size()))
      return fail("message not found");
    DMMessage& m = it->second[static_cast<std::size_t>(index)];
    if (m.From != self)
      return fail(Error(change == Change::Edit ? "can only edit your own messages" : "can only delete your own messages"));
    if (change == Change::Edit) {
      m.Message = newText;
      m.Edited = true;
    } else {
      m.Message.clear();
      m.Deleted = true;
    }
    ticket = n.dmState().changed(peerId);
  }
  return n.settleConversation(peerId, ticket);
}

}  // namespace

Status Node::EditDMMessage(const std::string& peerId, std::int64_t index, const std::string& newText) {
  return changeOwnMessage(*this, peerId, index, Change::Edit, newText);
}

Status Node::DeleteDMMessage(const std::string& peerId, std::int64_t index) {
  return changeOwnMessage(*this, peerId, index, Change::Delete, "");
}

Status Node::SendDMEditDelete(const Context& ctx, const std::string& peerId, const std::string& action,
                              std::int64_t index, const std::string& newText) {
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) {
    log::line("[DM-EDIT SEND] Invalid peer ID: {}", peer.error());
    return fail(peer.error().wrap("invalid peer ID"));
  }
  DMEditPayload p{.from = PeerID(), .action = action, .index = index, .newText = newText};
  const json::Record payload = dmEditPayloadJson(p);
  log::line("[DM-EDIT SEND] Sending {} request to {} index={}", action, logPeer(peerId), index);
  if (!host) return fail("no host");
  auto sent = host->send_and_close(ctx.with_timeout(kAnnounceTimeout), *peer, {proto::kDMEdit}, jsonLine(payload));
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[DM-EDIT SEND] Direct connection failed, trying relay: {}", sent.error().error);
    return sendDMEditDeleteViaRelay(ctx, peerId, payload);
  }
  if (!sent) {
    log::line("[DM-EDIT SEND] Failed to encode: {}", sent.error().error);
    return fail(sent.error().error);
  }
  log::line("[DM-EDIT SEND] Successfully sent {} to peer", action);
  return ok();
}

Status Node::sendDMEditDeleteViaRelay(const Context& ctx, const std::string& peerId, const json::Record& payload) {
  auto boot = GetFirstBootnode();
  if (!boot) return fail(boot.error().wrap("no bootnode available for relay"));
  json::Record env = json::Record::object();
  env["target_peer_id"] = peerId;
  env["payload"] = payload;
  auto sent = host->send_and_close(ctx.with_timeout(kAnnounceTimeout), *boot, {proto::kRelayDMEdit}, jsonLine(env));
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[DM-EDIT] Relay not available, edit saved locally only");
    return ok();
  }
  if (!sent) return fail(sent.error().error);
  return ok();
}

std::optional<std::string> Node::handleDMEditDelete(p2p::JsonRequest req) {
  const std::string remote = req.peer.to_base58();
  Result<json::Json> v = req.message ? json::parse(*req.message) : fail(req.message.error());
  Result<DMEditPayload> p = v ? parseDMEditPayload(*v) : fail(v.error());
  if (!p) {
    log::line("[DM-EDIT ERROR] Failed to decode request: {}", log::sanitize(p.error().message()));
    return std::nullopt;
  }
  if (!p2p::PeerId::parse(p->from) || (p->from != remote && !IsBootnodePeer(remote))) {
    log::line("[DM-EDIT ERROR] Rejected request from {}: sender {} does not match", logPeer(remote), logPeer(p->from));
    return std::nullopt;
  }
  log::line("[DM-EDIT from {}] action={} index={}", logPeer(p->from), log::sanitize(p->action), p->index);

  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(dmStorageMu);
    auto it = dmStorage.find(p->from);
    const std::size_t total = it == dmStorage.end() ? 0 : it->second.size();
    if (it == dmStorage.end() || p->index < 0 || p->index >= static_cast<std::int64_t>(total)) {
      lock.unlock();
      log::line("[DM-EDIT ERROR] Message not found: peer={} index={} total={}", logPeer(p->from), p->index, total);
      return std::nullopt;
    }
    DMMessage& m = it->second[static_cast<std::size_t>(p->index)];
    if (m.From != p->from) {
      lock.unlock();
      log::line("[DM-EDIT ERROR] Message sender mismatch");
      return std::nullopt;
    }
    if (p->action == "edit") {
      m.Message = p->newText;
      m.Edited = true;
    } else if (p->action == "delete") {
      m.Message.clear();
      m.Deleted = true;
    } else {
      return std::nullopt;
    }
    ticket = dmState().changed(p->from);
  }
  if (auto st = settleConversation(p->from, ticket); !st)
    log::line("[DM-EDIT ERROR] Failed to save conversation with {}: {}", logPeer(p->from), st.error());
  return std::nullopt;
}

std::optional<std::string> Node::handleRelayDMEdit(p2p::JsonRequest req) {
  Result<json::Json> v = req.message ? json::parse(*req.message) : fail(req.message.error());
  if (v && !v->is_object()) v = fail("json: cannot unmarshal {} into value of type DMEditRelayEnvelope", jsonKind(*v));
  std::string target;
  json::Json payload;
  if (v) {
    MessageFields f(*v, "DMEditRelayEnvelope");
    target = f.text("target_peer_id");
    if (!f.ok()) {
      v = fail(*f.error());
    } else if (auto it = v->find("payload"); it != v->end()) {
      payload = *it;
    }
  }
  if (!v) {
    log::line("[RELAY DM-EDIT ERROR] Failed to decode: {}", log::sanitize(v.error().message()));
    return std::nullopt;
  }
  // Passed on unchanged, so only its own author may hand it in.
  const auto from = payload.is_object() ? payload.find("from") : payload.end();
  if (!payload.is_object() || from == payload.end() || !from->is_string() ||
      from->get<std::string>() != req.peer.to_base58()) {
    log::line("[RELAY DM-EDIT ERROR] Sender mismatch from {}", logPeer(req.peer.to_base58()));
    return std::nullopt;
  }
  log::line("[RELAY DM-EDIT] Relaying to {}", logPeer(target));
  auto peer = p2p::PeerId::parse(target);
  if (!peer) {
    log::line("[RELAY DM-EDIT ERROR] Invalid target peer: {}", peer.error());
    return std::nullopt;
  }
  if (!host) return std::nullopt;
  auto sent = host->send_and_close(ctx.with_timeout(kRelayTargetTimeout), *peer, {proto::kDMEdit},
                                   json::compact(payload));
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[RELAY DM-EDIT ERROR] Failed to reach target: {}", sent.error().error);
  } else if (!sent) {
    log::line("[RELAY DM-EDIT ERROR] Failed to forward: {}", sent.error().error);
  } else {
    log::line("[RELAY DM-EDIT] Successfully relayed");
  }
  return std::nullopt;
}

}  // namespace quorvane::node
