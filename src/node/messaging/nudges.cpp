// Nudges: a content-free attention signal to a peer who has written to us, sent on the
// direct-or-relay race. The receiver answers one ack once the nudge is queued (or why it
// is not), so a refused nudge fails for its sender; a relay passes its target's answer on.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/nudges.h"
#include "node/messaging/race.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

/// The relay's wait for its target: open, write and the target's answer.
constexpr auto kRelayTargetTimeout = 10s;

Result<NudgePayload> payloadFrom(const json::Json& v, std::string_view typeName) {
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type {}", jsonKind(v), typeName);
  MessageFields f(v, typeName);
  NudgePayload p{.fromPeer = f.text("from_peer"), .fromDomain = f.text("from_domain")};
  if (!f.ok()) return fail(*f.error());
  return p;
}

Status ackStatus(const std::string& reply, std::string_view refusedPrefix) {
  auto ack = parseAck(reply);
  if (!ack) return fail(ack.error());
  if (!ack->success) return fail("{}: {}", refusedPrefix, ack->error);
  return ok();
}

}  // namespace

json::Record nudgePayloadJson(const NudgePayload& p) {
  json::Record r = json::Record::object();
  r["from_peer"] = p.fromPeer;
  r["from_domain"] = p.fromDomain;
  return r;
}

json::Record nudgeRelayEnvelopeJson(const NudgeRelayEnvelope& e) {
  json::Record r = json::Record::object();
  r["target_peer_id"] = e.target;
  r["from_peer"] = e.nudge.fromPeer;
  r["from_domain"] = e.nudge.fromDomain;
  return r;
}

Result<NudgePayload> parseNudgePayload(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return payloadFrom(*v, "main.NudgePayload");
}

Result<NudgeRelayEnvelope> parseNudgeRelayEnvelope(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  auto p = payloadFrom(*v, "main.NudgeRelayEnvelope");
  if (!p) return fail(p.error());
  MessageFields f(*v, "main.NudgeRelayEnvelope");
  NudgeRelayEnvelope e{.target = f.text("target_peer_id"), .nudge = std::move(*p)};
  if (!f.ok()) return fail(*f.error());
  return e;
}

json::Record nudgeEventJson(const NudgeEvent& e) {
  json::Record r = json::Record::object();
  r["from_peer"] = e.FromPeer;
  r["from_domain"] = e.FromDomain;
  r["timestamp"] = json::format_time(e.Timestamp);
  return r;
}

Status Node::SendNudge(const Context& ctx, const std::string& peerId) {
  const std::string name = GetMyRegisteredDomain(ctx);
  if (name.empty()) return fail("you must register a domain before sending nudges");
  bool heardFrom = false;
  {
    std::shared_lock lock(dmStorageMu);
    if (auto it = dmStorage.find(peerId); it != dmStorage.end())
      for (const auto& m : it->second) heardFrom = heardFrom || m.From == peerId;
  }
  if (!heardFrom) return fail("can only nudge peers who have messaged you");
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  if (!host || !tasks) return fail("failed to send nudge: node is not running");

  const std::string self = PeerID();
  Exchange direct = [this, target = *peer, self, name](const Context& c) -> Status {
    auto reply = host->request(c.with_timeout(kRaceDirectTimeout), target, {proto::kNudge},
                               jsonLine(nudgePayloadJson({.fromPeer = self, .fromDomain = name})));
    if (!reply) {
      const auto& e = reply.error();
      if (e.stage == p2p::SendError::Stage::Read) return fail(e.error.wrap("no delivery confirmation"));
      return fail(e.error);
    }
    return ackStatus(*reply, "nudge not delivered");
  };
  Exchange relay = [this, peerId, self, name](const Context& c) -> Status {
    auto boot = GetFirstBootnode();
    if (!boot) return fail(boot.error().wrap("no bootnode available"));
    NudgeRelayEnvelope env{.target = peerId, .nudge = {.fromPeer = self, .fromDomain = name}};
    auto reply = host->request(c, *boot, {proto::kNudgeRelay}, jsonLine(nudgeRelayEnvelopeJson(env)));
    if (!reply) {
      const auto& e = reply.error();
      if (e.stage == p2p::SendError::Stage::Open) return fail(e.error.wrap("failed to open relay"));
      return fail(e.error);
    }
    return ackStatus(*reply, "relay failed");
  };
  const bool connected = host->connectedness(*peer) == p2p::Connectedness::Connected;
  auto st = raceDirectAndRelay(*tasks, ctx, connected, std::move(direct), std::move(relay), "[NUDGE]");
  if (st) return st;
  // The race names what it sends "message"; the nudge's own error says "nudge".
  constexpr std::string_view kRacePrefix = "failed to send message: ";
  const std::string& text = st.error().message();
  if (text.starts_with(kRacePrefix)) return fail("failed to send nudge: {}", text.substr(kRacePrefix.size()));
  return st;
}

std::optional<std::string> Node::handleNudge(p2p::JsonRequest req) {
  const std::string remote = req.peer.to_base58();
  Result<NudgePayload> p = req.message ? parseNudgePayload(*req.message) : fail(req.message.error());
  if (!p) {
    log::line("[NUDGE] Failed to decode: {}", log::sanitize(p.error().message()));
    return ackLine(false, p.error().message());
  }
  // The stream's peer is the sender, unless a known bootnode delivers for someone.
  if (p->fromPeer != remote && !IsBootnodePeer(remote)) {
    log::line("[NUDGE] Dropped nudge from {}: sender {} does not match", logPeer(remote),
              logPeer(log::sanitize(p->fromPeer)));
    return ackLine(false, "invalid sender");
  }
  log::line("[NUDGE] Received nudge from {} ({})", log::sanitize(p->fromDomain), log::short_id(p->fromPeer));
  // Judged against the author, also when a bootnode relayed it.
  if (!isMessageAllowedFrom(p->fromPeer)) {
    log::line("[NUDGE] Rejected nudge from {} - blocked by privacy settings", log::sanitize(p->fromDomain));
    return ackLine(false, "blocked by privacy settings");
  }
  {
    std::lock_guard lock(nudgeMu);
    if (pendingNudges.size() >= kMaxPendingNudges)
      pendingNudges.erase(pendingNudges.begin(),
                          pendingNudges.begin() + static_cast<std::ptrdiff_t>(pendingNudges.size() - kMaxPendingNudges + 1));
    pendingNudges.push_back({p->fromPeer, p->fromDomain, std::chrono::system_clock::now()});
  }
  return ackLine(true);
}

std::optional<std::string> Node::handleNudgeRelay(p2p::JsonRequest req) {
  Result<NudgeRelayEnvelope> env = req.message ? parseNudgeRelayEnvelope(*req.message) : fail(req.message.error());
  if (!env) {
    log::line("[NUDGE RELAY] Failed to decode: {}", log::sanitize(env.error().message()));
    return ackLine(false, env.error().message());
  }
  // The author is whoever opened this stream, whatever the envelope says.
  const std::string sender = req.peer.to_base58();
  log::line("[NUDGE RELAY] Relaying nudge from {} to {}", log::sanitize(env->nudge.fromDomain),
            log::short_id(log::sanitize(env->target)));
  auto target = p2p::PeerId::parse(env->target);
  if (!target) return ackLine(false, "invalid target peer ID");
  if (!host) return ackLine(false, "failed to reach target peer");
  const Context targetCtx = ctx.with_timeout(kRelayTargetTimeout);
  auto reply = host->request(targetCtx, *target, {proto::kNudge},
                             jsonLine(nudgePayloadJson({.fromPeer = sender, .fromDomain = env->nudge.fromDomain})));
  if (!reply) {
    const auto& e = reply.error();
    // A target whose connection died before it answered was never reached.
    if (e.connection_lost) return ackLine(false, "failed to reach target peer");
    switch (e.stage) {
      case p2p::SendError::Stage::Open: return ackLine(false, "failed to reach target peer");
      case p2p::SendError::Stage::Write: return ackLine(false, "failed to forward nudge");
      case p2p::SendError::Stage::Read: return ackLine(false, "target did not confirm delivery");
    }
  }
  auto ack = parseAck(*reply);
  if (!ack) return ackLine(false, "target did not confirm delivery");
  if (!ack->success) return ackLine(false, ack->error);
  log::line("[NUDGE RELAY] Successfully relayed nudge");
  return ackLine(true);
}

std::vector<NudgeEvent> Node::DrainNudges() {
  std::lock_guard lock(nudgeMu);
  std::vector<NudgeEvent> out;
  out.swap(pendingNudges);
  return out;
}

}  // namespace quorvane::node
