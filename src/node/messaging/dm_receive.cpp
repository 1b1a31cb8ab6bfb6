// Receiving direct messages, and the bootnode relay that delivers them for peers that
// cannot reach each other. Every delivery is answered with one ack, sent only after the
// message is in the receiver's conversation file (or with the reason it is not).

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

/// How long a copy of a message waits for another copy of it that is being stored.
constexpr auto kDuplicateWait = 30s;
/// How long a relay waits for its target: opening the stream, delivery and the ack.
/// Shorter than the 10 s a sender gives the whole relay path, so the relay's refusal
/// ("failed to reach target peer") reaches the sender before the sender gives up.
constexpr auto kRelayTargetTimeout = 8s;

}  // namespace

std::optional<std::string> Node::handleDirectMessage(p2p::JsonRequest req) {
  const std::string remote = req.peer.to_base58();
  Result<DMPayload> p = req.message ? parseDMPayload(*req.message) : fail(req.message.error());
  if (!p) {
    log::line("[DM ERROR] Failed to decode message: {}", log::sanitize(p.error().message()));
    return ackLine(false, p.error().message());
  }
  // The stream's peer is the sender, unless a known bootnode delivers for someone.
  if (!p2p::PeerId::parse(p->from) || (p->from != remote && !IsBootnodePeer(remote))) {
    log::line("[DM ERROR] Rejected message from {}: sender {} does not match", logPeer(remote), logPeer(p->from));
    return ackLine(false, "invalid sender");
  }
  // Judged against the author, also when a bootnode relayed it.
  if (!isMessageAllowedFrom(p->from)) {
    log::line("[DM BLOCKED] Message from {} blocked by privacy settings", logPeer(p->from));
    return ackLine(false, "blocked by privacy settings");
  }
  if (!p->id.empty()) {
    switch (dmState().claim(p->from, p->id, kDuplicateWait)) {
      case DMState::Claim::Stored: return ackLine(true);
      case DMState::Claim::Busy: return ackLine(false, "failed to store message");
      case DMState::Claim::Mine: break;
    }
  }
  log::line("[DM from {} ({})] {}", log::sanitize(p->nick), logPeer(p->from), log::sanitize(p->message));
  DMMessage m{.From = p->from, .Nick = p->nick, .Message = p->message, .Timestamp = std::chrono::system_clock::now()};
  auto st = appendDM(p->from, m, /*keepOnFailure=*/false);
  if (!p->id.empty()) dmState().release(p->from, p->id, st.has_value());
  if (!st) {
    log::line("[DM ERROR] Failed to save conversation with {}: {}", logPeer(p->from), st.error());
    return ackLine(false, "failed to store message");
  }
  if (auto notifier = GetMessageNotifier()) notifier->OnDirectMessage(p->from, p->nick, p->message);
  return ackLine(true);
}

std::optional<std::string> Node::handleRelayMessage(p2p::JsonRequest req) {
  Result<DMRelayEnvelope> env = req.message ? parseDMRelayEnvelope(*req.message) : fail(req.message.error());
  if (!env) {
    log::line("[RELAY ERROR] Failed to decode message: {}", log::sanitize(env.error().message()));
    return ackLine(false, env.error().message());
  }
  // The author is whoever opened this stream, whatever the envelope says.
  const std::string sender = req.peer.to_base58();
  log::line("[RELAY] Relaying message from {} to {}", logPeer(sender), logPeer(env->target));
  auto target = p2p::PeerId::parse(env->target);
  if (!target) {
    log::line("[RELAY ERROR] Invalid target peer ID: {}", target.error());
    return ackLine(false, "invalid target peer ID");
  }
  DMPayload forward{.from = sender, .nick = env->payload.nick, .message = env->payload.message, .id = env->payload.id};
  if (!host) return ackLine(false, "failed to reach target peer");
  const Context targetCtx = ctx.with_timeout(kRelayTargetTimeout);
  auto reply = host->request(targetCtx, *target, {proto::kDM}, jsonLine(dmPayloadJson(forward)));
  if (!reply) {
    const auto& e = reply.error();
    // A stream to a known peer may open without a round trip; a target that sent nothing
    // back before the deadline, or whose connection died before it answered, was not
    // reached; one that ended the stream did not confirm.
    const bool silent = e.stage != p2p::SendError::Stage::Open && (targetCtx.done() || e.connection_lost);
    if (silent) {
      log::line("[RELAY ERROR] Failed to open stream to target: {}", e.error);
      return ackLine(false, "failed to reach target peer");
    }
    switch (e.stage) {
      case p2p::SendError::Stage::Open:
        log::line("[RELAY ERROR] Failed to open stream to target: {}", e.error);
        return ackLine(false, "failed to reach target peer");
      case p2p::SendError::Stage::Write:
        log::line("[RELAY ERROR] Failed to forward message: {}", e.error);
        return ackLine(false, "failed to forward message");
      case p2p::SendError::Stage::Read:
        log::line("[RELAY ERROR] Target did not confirm delivery: {}", e.error);
        return ackLine(false, "target did not confirm delivery");
    }
  }
  auto ack = parseAck(*reply);
  if (!ack) {
    log::line("[RELAY ERROR] Target did not confirm delivery: {}", ack.error());
    return ackLine(false, "target did not confirm delivery");
  }
  if (!ack->success) {
    log::line("[RELAY ERROR] Target refused message: {}", log::sanitize(ack->error));
    return ackLine(false, ack->error);
  }
  log::line("[RELAY] Successfully relayed message");
  return ackLine(true);
}

}  // namespace quorvane::node
