// Sending direct messages: the race between the direct stream and the bootnode relay, each
// path counted as done only once the receiver (or, through the relay, the target behind
// the bootnode) answered that the message is stored; and the sender's own copy.

#include <chrono>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/race.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

DMState& Node::dmState() const {
  std::call_once(dmStateOnce, [this] { dmStateHolder = std::make_shared<DMState>(); });
  return *dmStateHolder;
}

Status Node::settleConversation(const std::string& peerId, std::uint64_t ticket) {
  return dmState().settle(
      peerId, ticket,
      [&]() -> DMState::Snapshot {
        std::shared_lock lock(dmStorageMu);
        auto it = dmStorage.find(peerId);
        if (it == dmStorage.end()) return std::nullopt;
        return it->second;
      },
      [&](const DMState::Snapshot& list) { return list ? saveDMs(dataDir, peerId, *list) : deleteDMs(dataDir, peerId); });
}

Status Node::appendDM(const std::string& peerId, const DMMessage& m, bool keepOnFailure) {
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(dmStorageMu);
    dmStorage[peerId].push_back(m);
    ticket = dmState().changed(peerId);
  }
  auto st = settleConversation(peerId, ticket);
  if (!st && !keepOnFailure) {
    // A message reported as not stored must not turn up later with the next save.
    std::unique_lock lock(dmStorageMu);
    if (auto it = dmStorage.find(peerId); it != dmStorage.end()) {
      auto& list = it->second;
      for (auto e = list.rbegin(); e != list.rend(); ++e) {
        if (e->From == m.From && e->Timestamp == m.Timestamp && e->Message == m.Message && e->Nick == m.Nick) {
          list.erase(std::next(e).base());
          break;
        }
      }
    }
  }
  return st;
}

void Node::storeSentDM(const std::string& peerId, const std::string& text) {
  DMMessage m{.From = PeerID(), .Nick = "You", .Message = text, .Timestamp = std::chrono::system_clock::now()};
  if (auto st = appendDM(peerId, m, /*keepOnFailure=*/true); !st)
    log::line("[DM] Failed to save conversation with {}: {}", logPeer(peerId), st.error());
}

Status Node::sendDirectStream(const Context& ctx, const p2p::PeerId& peer, const std::string& nick,
                              const std::string& text, const std::string& id) {
  if (!host) return fail("no host");
  DMPayload p{.from = PeerID(), .nick = nick, .message = text, .id = id};
  auto reply = host->request(ctx, peer, {proto::kDM}, jsonLine(dmPayloadJson(p)));
  if (!reply) {
    const auto& e = reply.error();
    switch (e.stage) {
      case p2p::SendError::Stage::Open: return fail(e.error);
      case p2p::SendError::Stage::Write: return fail(e.error.wrap("failed to send message"));
      case p2p::SendError::Stage::Read: return fail("failed to send message: no delivery confirmation: {}", e.error);
    }
  }
  auto ack = parseAck(*reply);
  if (!ack) return fail("failed to decode delivery answer: {}", ack.error());
  if (!ack->success) return fail("message not delivered: {}", ack->error);
  return ok();
}

Status Node::sendViaRelay(const Context& ctx, const std::string& peerId, const std::string& text,
                          const std::string& id) {
  auto boot = GetFirstBootnode();
  if (!boot) return fail(boot.error().wrap("no bootnode available for relay"));
  if (!host) return fail("failed to open relay stream: no host");
  std::string nick = GetMyRegisteredDomain(ctx);
  if (nick.empty()) nick = "anonymous";
  DMRelayEnvelope env{.target = peerId, .payload = {.from = PeerID(), .nick = nick, .message = text, .id = id}};
  auto reply = host->request(ctx, *boot, {proto::kRelay}, jsonLine(dmRelayEnvelopeJson(env)));
  if (!reply) {
    const auto& e = reply.error();
    switch (e.stage) {
      case p2p::SendError::Stage::Open: return fail(e.error.wrap("failed to open relay stream"));
      case p2p::SendError::Stage::Write: return fail(e.error.wrap("failed to send relay request"));
      case p2p::SendError::Stage::Read: return fail(e.error.wrap("failed to decode relay response"));
    }
  }
  auto ack = parseAck(*reply);
  if (!ack) return fail(ack.error().wrap("failed to decode relay response"));
  if (!ack->success) return fail("relay failed: {}", ack->error);
  return ok();
}

Status Node::SendDirect(const Context& ctx, const std::string& peerId, const std::string& text) {
  const std::string name = GetMyRegisteredDomain(ctx);
  if (name.empty()) return fail("you must register a domain before sending private messages");
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  if (auto st = AcceptDMPeer(peerId); !st) log::line("[DM] Failed to save accepted peers: {}", st.error());
  if (!host || !tasks) return fail("failed to send message: node is not running");

  const bool connected = host->connectedness(*peer) == p2p::Connectedness::Connected;
  // One id for both paths: the receiver stores a message that arrives both ways once.
  const std::string id = newMessageId();
  Exchange direct = [this, target = *peer, name, text, id](const Context& c) {
    return sendDirectStream(c, target, name, text, id);
  };
  Exchange relay = [this, peerId, text, id](const Context& c) { return sendViaRelay(c, peerId, text, id); };
  if (auto st = raceDirectAndRelay(*tasks, ctx, connected, std::move(direct), std::move(relay)); !st) return st;
  storeSentDM(peerId, text);
  return ok();
}

}  // namespace quorvane::node
