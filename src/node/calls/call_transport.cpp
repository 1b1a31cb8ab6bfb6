// Carrying call signals between nodes: straight to the peer on the call protocol, or
// through a bootnode on the call relay protocol, raced when the peer is not connected;
// the call protocol's handler on every node and the relay's on bootnodes.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/calls/call_manager.h"
#include "node/core/node.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/race.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

// The bootnode's answer on the relay has no deadline of the caller's own making when the
// caller gave none; an answer is waited for this long at most.
constexpr auto kRelayAnswerTimeout = 30s;
constexpr auto kRelayTargetTimeout = 10s;

const RaceWording kCallRace{
    .connectedFallback = "[CALL] Direct signal failed despite connection, trying relay...",
    .sentVia = "[CALL] Signal sent via",
    .failure = "failed to send call signal",
};

}  // namespace

Status Node::sendCallSignal(const Context& ctx, const std::string& peerId, const CallSignal& signal) {
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  if (!host || !tasks) return fail("failed to send call signal: node is not running");
  const bool connected = host->connectedness(*peer) == p2p::Connectedness::Connected;
  AsyncExchange direct = [this, target = *peer, signal](const Context& c, std::function<void(Status)> done) {
    sendSignalDirect(c, target, signal, std::move(done));
  };
  AsyncExchange relay = [this, peerId, signal](const Context& c, std::function<void(Status)> done) {
    sendSignalViaRelay(c, peerId, signal, std::move(done));
  };
  return raceDirectAndRelay(ctx, connected, std::move(direct), std::move(relay), kCallRace);
}

// The outcomes are worked out on the bridge's thread that ends the exchange: they touch
// nothing of the node.
void Node::sendSignalDirect(const Context& ctx, const p2p::PeerId& peer, const CallSignal& signal,
                            std::function<void(Status)> done) {
  if (!host) return done(fail("failed to open call stream: no host"));
  host->request_async(ctx, peer, {proto::kCall}, jsonLine(callSignalJson(signal)),
                      p2p::RequestOptions{.expect_reply = false}, [done = std::move(done)](auto sent) {
                        if (sent) return done(ok());
                        const auto& e = sent.error();
                        if (e.stage == p2p::SendError::Stage::Open) {
                          return done(fail(e.error.wrap("failed to open call stream")));
                        }
                        done(fail(e.error.wrap("failed to send signal")));
                      });
}

void Node::sendSignalViaRelay(const Context& ctx, const std::string& peerId, const CallSignal& signal,
                              std::function<void(Status)> done) {
  auto boot = GetFirstBootnode();
  if (!boot) return done(fail(boot.error().wrap("no bootnode available for call relay")));
  if (!host) return done(fail("failed to open call relay stream: no host"));
  json::Record env;
  env["target_peer_id"] = peerId;
  env["signal"] = callSignalJson(signal);
  host->request_async(ctx.with_timeout(kRelayAnswerTimeout), *boot, {proto::kCallRelay}, jsonLine(env), {},
                      [done = std::move(done)](auto reply) {
                        if (!reply) {
                          const auto& e = reply.error();
                          switch (e.stage) {
                            case p2p::SendError::Stage::Open:
                              return done(fail(e.error.wrap("failed to open call relay stream")));
                            case p2p::SendError::Stage::Write:
                              return done(fail(e.error.wrap("failed to send relay request")));
                            case p2p::SendError::Stage::Read:
                              return done(fail(e.error.wrap("failed to read relay response")));
                          }
                        }
                        auto ack = parseAck(*reply);
                        if (!ack) return done(fail(ack.error().wrap("failed to read relay response")));
                        if (!ack->success) return done(fail("call relay failed: {}", ack->error));
                        done(ok());
                      });
}

std::optional<std::string> Node::handleCallStream(p2p::JsonRequest req) {
  Result<CallSignal> signal = req.message ? decodeCallSignal(*req.message) : fail(req.message.error());
  if (!signal) {
    log::line("[CALL ERROR] Failed to decode signal: {}", log::sanitize(signal.error().message()));
    return std::nullopt;
  }
  const CallSignal& s = *signal;
  log::line("[CALL] Received {} from {}", log::sanitize(s.Type), log::sanitize(s.FromDomain));
  const std::string sender = req.peer.to_base58();
  // A bootnode checked the author of what it relays; anyone else speaks only for itself.
  if (!IsBootnodePeer(sender) && s.From != sender) {
    log::line("[CALL] Dropped {} from {}: signal names another sender", log::sanitize(s.Type), logPeer(sender));
    return std::nullopt;
  }
  if (!callManager) return std::nullopt;
  CallManager& m = *callManager;
  if (s.Type == "call_request") {
    if (!isCallAllowedFrom(s.From)) {
      log::line("[CALL BLOCKED] Call from {} blocked by privacy settings", log::sanitize(s.FromDomain));
      CallSignal refusal{.Type = "call_rejected", .From = PeerID(), .To = s.From, .CallID = s.CallID,
                         .Timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                          CallClock::now().time_since_epoch()).count()};
      (void)m.sendSignal(ctx.with_timeout(kCallAnswerTimeout), s.From, refusal);
      return std::nullopt;
    }
    m.handleIncomingCall(s);
  } else if (s.Type == "call_accepted") {
    m.handleCallAccepted(s);
  } else if (s.Type == "call_rejected") {
    m.handleCallRejected(s);
  } else if (s.Type == "call_end") {
    m.handleCallEnd(s);
  } else if (s.Type == "call_busy") {
    m.handleBusy(s);
  } else if (s.Type == "sdp_offer") {
    m.handleSDPOffer(s);
  } else if (s.Type == "sdp_answer") {
    m.handleSDPAnswer(s);
  } else if (s.Type == "ice_candidate") {
    m.handleICECandidate(s);
  }
  return std::nullopt;
}

std::optional<std::string> Node::handleCallRelay(p2p::JsonRequest req) {
  Result<json::Record> env = req.message ? json::parse_record(*req.message) : fail(req.message.error());
  if (env && !env->is_object()) env = fail("relay request is not a JSON object");
  std::string target;
  const json::Record* carried = nullptr;
  if (env) {
    auto t = env->find("target_peer_id");
    if (t != env->end() && !t->is_null() && !t->is_string()) {
      env = fail("relay request field \"target_peer_id\" has the wrong type");
    } else {
      if (t != env->end() && t->is_string()) target = t->get<std::string>();
      if (auto sig = env->find("signal"); sig != env->end()) carried = &*sig;
    }
  }
  if (!env) {
    log::line("[CALL RELAY ERROR] Failed to decode: {}", log::sanitize(env.error().message()));
    return ackLine(false, env.error().message());
  }
  log::line("[CALL RELAY] Relaying call signal to {}", log::sanitize(target));
  // Only the author of a signal may have it relayed: the target trusts its "from".
  const std::string sender = req.peer.to_base58();
  std::string from;
  if (carried && carried->is_object()) {
    if (auto f = carried->find("from"); f != carried->end() && f->is_string()) from = f->get<std::string>();
  }
  if (from != sender) {
    log::line("[CALL RELAY ERROR] Signal from {} does not name its sender", logPeer(sender));
    return ackLine(false, "signal sender does not match the relay request's sender");
  }
  auto targetId = p2p::PeerId::parse(target);
  if (!targetId) {
    log::line("[CALL RELAY ERROR] Invalid target peer ID: {}", targetId.error());
    return ackLine(false, "invalid target peer ID");
  }
  if (!host) return ackLine(false, "failed to reach target peer");
  auto sent = host->request(ctx.with_timeout(kRelayTargetTimeout), *targetId, {proto::kCall}, jsonLine(*carried),
                            p2p::RequestOptions{.expect_reply = false});
  if (!sent) {
    const auto& e = sent.error();
    if (e.stage == p2p::SendError::Stage::Open) {
      log::line("[CALL RELAY ERROR] Failed to open stream to target: {}", e.error);
      return ackLine(false, "failed to reach target peer");
    }
    log::line("[CALL RELAY ERROR] Failed to forward signal: {}", e.error);
    return ackLine(false, "failed to forward signal");
  }
  log::line("[CALL RELAY] Successfully relayed call signal");
  return ackLine(true);
}

std::shared_ptr<CallManager> NewCallManager(Node& node) {
  CallPorts ports{
      .selfId = [&node] { return node.PeerID(); },
      .selfDomain = [&node](const Context& ctx) { return node.GetMyRegisteredDomain(ctx); },
      .send = [&node](const Context& ctx, const std::string& peerId, const CallSignal& s) {
        return node.sendCallSignal(ctx, peerId, s);
      },
  };
  auto m = std::make_shared<CallManager>(std::move(ports));
  if (node.tasks) {
    node.tasks->spawn("staleCallCleanupLoop", [m](const Context& ctx) { m->staleCallCleanupLoop(ctx); });
  }
  return m;
}

}  // namespace quorvane::node
