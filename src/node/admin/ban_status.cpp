// The node's own ban flag and the periodic contract check that has the last word on it.

#include <chrono>

#include "chain/config.h"
#include "chain/peer_manager.h"
#include "node/base/system_settings.h"
#include "node/admin/two_texts.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 3s;
constexpr auto kCheckPeriod = 10s;
constexpr auto kCheckTimeout = 10s;

}  // namespace

std::optional<std::string> Node::handleBanNotification(p2p::JsonRequest req) {
  if (!IsBootnodePeer(req.peer.to_base58())) return std::nullopt;
  auto fields = decodeTwoTexts(req.message, "BanNotice", "message", "type");
  if (!fields) {
    log::line("[BAN] Failed to decode ban notification: {}", fields.error());
    return std::nullopt;
  }
  const auto& [message, type] = *fields;
  if (type != "banned") return std::nullopt;
  const std::string stars(60, '*');
  log::line("[BAN] {}", stars);
  log::line("[BAN] THIS NODE HAS BEEN BANNED FROM THE NETWORK");
  log::line("[BAN] Message: {}", log::sanitize(message));
  log::line("[BAN] {}", stars);
  std::unique_lock lock(isBannedMu);
  isBanned = true;
  return std::nullopt;
}

bool Node::IsSelfBanned() const {
  std::shared_lock lock(isBannedMu);
  return isBanned;
}

Result<bool> Node::CheckSelfBanStatus(const Context& checkCtx) {
  const std::string self = PeerID();
  log::line("[BAN CHECK] Checking ban status for self: {}", log::short_id_dots(self));
  Result<chain::PeerStatus> status = fail("peer manager not initialized");
  if (peerManager) {
    status = peerManager->CheckPeerStatusDirect(checkCtx, self);
  } else {
    if (!settings) return fail("failed to create peer manager: no chain settings");
    const chain::ChainConfig config{settings->chainRPC, settings->registryContract, settings->tokenContract,
                                    settings->faucetContract, settings->managePeersContract};
    auto temp = chain::PeerManager::NewPeerManager(checkCtx, config, "");
    if (!temp) return wrapped(temp, "failed to create peer manager");
    status = (*temp)->CheckPeerStatusDirect(checkCtx, self);
    (*temp)->Stop();
  }
  if (!status) return fail(status.error());
  const bool banned = *status == chain::PeerStatusBlacklisted;
  log::line("[BAN CHECK] Contract returned status={}, isBanned={}", static_cast<int>(*status), banned);
  std::unique_lock lock(isBannedMu);
  isBanned = banned;
  return banned;
}

void Node::performBanCheck() {
  const std::string self = PeerID();
  log::line("[BAN CHECK] Performing periodic ban check for peer: {}", self);
  auto banned = CheckSelfBanStatus(ctx.with_timeout(kCheckTimeout));
  if (!banned) {
    log::line("[BAN CHECK] ERROR: Could not check ban status: {}", banned.error());
    return;
  }
  log::line("[BAN CHECK] Contract returned isBanned={} for peer {}", *banned, log::short_id_dots(self));
  if (*banned) {
    const std::string stars(60, '*');
    log::line("[BAN CHECK] {}", stars);
    log::line("[BAN CHECK] THIS NODE IS BANNED - User will see banned screen");
    log::line("[BAN CHECK] {}", stars);
  }
}

// One loop, so checks never overlap; a period that a slow check overran starts the next
// check at once, as a ticker would.
void Node::startBanStatusChecker(const Context& loopCtx) {
  if (!loopCtx.sleep_for(kFirstCheckDelay)) return;
  performBanCheck();
  auto next = std::chrono::steady_clock::now() + kCheckPeriod;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (next > now && !loopCtx.sleep_for(next - now)) return;
    if (loopCtx.done()) return;
    performBanCheck();
    next += kCheckPeriod;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
  }
}

}  // namespace quorvane::node
