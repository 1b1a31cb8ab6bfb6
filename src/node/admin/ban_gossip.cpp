#include <chrono>

#include "chain/peer_manager.h"
#include "node/admin/two_texts.h"
#include "node/core/node.h"
#include "p2p/pubsub.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr auto kReceiveSlice = std::chrono::seconds(1);

void banBanner(const char* tag, const char* line) {
  const std::string stars(60, '*');
  log::line("{} {}", tag, stars);
  log::line("{} {}", tag, line);
  log::line("{} {}", tag, stars);
}

}  // namespace

// Only bootnodes publish bans. The author checked is the signed publisher, never the mesh
// peer that forwarded the message, so an ordinary node cannot pass a forged ban through
// a bootnode.
void Node::handleBanGossip(const Context& readCtx, std::shared_ptr<p2p::Subscription> sub) {
  if (!sub) return;
  const std::string self = PeerID();
  while (!readCtx.done()) {
    // Short waits, so the reader notices the node closing: the subscription does not
    // wake on a plain cancellation.
    auto msg = sub->next(readCtx.with_timeout(kReceiveSlice));
    if (!msg) {
      if (readCtx.done() || msg.error().contains("subscription cancelled")) return;
      if (msg.error().contains("deadline exceeded")) continue;
      log::line("[BAN GOSSIP] Error receiving message: {}", msg.error());
      if (!readCtx.sleep_for(std::chrono::milliseconds(100))) return;
      continue;
    }
    const std::string author = msg->from.to_base58();
    if (author == self) continue;
    if (!IsBootnodePeer(author)) continue;
    auto fields = decodeTwoTexts(msg->data, "BanGossipMessage", "type", "peer_id");
    if (!fields) {
      log::line("[BAN GOSSIP] Failed to decode message: {}", fields.error());
      continue;
    }
    const auto& [type, peerId] = *fields;
    log::line("[BAN GOSSIP] Received {} notification for peer: {}", log::sanitize(type), log::short_id_dots(peerId));
    if (peerId == self) {
      if (type == "ban") {
        banBanner("[BAN GOSSIP]", "THIS NODE HAS BEEN BANNED FROM THE NETWORK");
        std::unique_lock lock(isBannedMu);
        isBanned = true;
      } else if (type == "unban") {
        banBanner("[BAN GOSSIP]", "THIS NODE HAS BEEN UNBANNED");
        std::unique_lock lock(isBannedMu);
        isBanned = false;
      }
    }
    if (peerManager) peerManager->InvalidatePeerCache(peerId);
  }
}

}  // namespace quorvane::node
