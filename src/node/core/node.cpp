#include "node/core/node.h"

#include "util/task_group.h"
#include "util/log.h"

#include <fmt/ranges.h>

#include "chain/wallet.h"
#include "node/base/bootnode_pool.h"
#include "node/core/startup.h"
#include "node/lan/tun_manager.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "p2p/ids/peer_id.h"

namespace quorvane::node {

std::optional<std::string> bootstrapPeerIDText(std::string_view addr) {
  auto pos = addr.find("/p2p/");
  if (pos == std::string_view::npos || addr.find("/p2p/", pos + 5) != std::string_view::npos) return std::nullopt;
  std::string_view rest = addr.substr(pos + 5);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

Node::Node() { logBuffer.reserve(kNodeLogLines); }
Node::~Node() { (void)Close(); }

std::string Node::PeerID() const { return host ? host->id().to_base58() : std::string(); }

Result<p2p::PeerId> Node::GetFirstBootnode() const {
  if (bootnodePool) {
    auto all = bootnodePool->GetAllBootnodes();
    if (!all.empty()) return all.front();
  }
  if (!BootnodePeerIDs.empty()) return p2p::PeerId::parse(BootnodePeerIDs.front());
  return fail("no bootnodes available");
}

bool Node::IsBootnodePeer(std::string_view peerId) const {
  if (bootnodePool) {
    if (auto id = p2p::PeerId::parse(peerId); id && bootnodePool->Contains(*id)) return true;
  }
  for (const auto& b : BootnodePeerIDs)
    if (b == peerId) return true;
  return false;
}

const chain::WalletInfo& Node::GetWallet() const {
  static const chain::WalletInfo none;
  return wallet ? *wallet : none;
}

void Node::SetMessageNotifier(std::shared_ptr<MessageNotifier> notifier) {
  std::unique_lock lock(mu);
  messageNotifier = std::move(notifier);
}

std::shared_ptr<MessageNotifier> Node::GetMessageNotifier() const {
  std::shared_lock lock(mu);
  return messageNotifier;
}

Status Node::Close() {
  if (closed_.exchange(true)) return ok();
  // No new stream reaches a handler from here on; the ones running end with the host.
  if (host) {
    for (const auto& p : nodeProtocols()) host->remove_stream_handler(std::string(p.id));
  }
  // Then the tasks: they use the host and the managers closed below. Cancelling the
  // group's scope wakes every loop and fails every exchange still waiting.
  if (pushTasks) (void)pushTasks->close(kCloseTimeout);
  if (tasks && !tasks->close(kCloseTimeout))
    log::line("[NODE] Warning: {} background task(s) still running after close: {}", tasks->running(),
              fmt::join(tasks->running_names(), ", "));
  ctx.cancel();
  if (blockchain) blockchain->Stop();
  if (auto tun = tunManager.load()) (void)tun->Close();
  if (host) host->close();
  return ok();
}

}  // namespace quorvane::node
