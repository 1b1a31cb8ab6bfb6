// The web app's view of the conversations: pending and accepted ones, unread messages and
// marking read. The accepted set and the last-seen counts live only in their files; every
// read-change-rewrite of them runs under DMState::filesMu so two updates never lose one
// another. Unreadable files count as empty.

#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "p2p/ids/peer_id.h"
#include "util/log.h"

namespace quorvane::node {

std::vector<DMMessage> Node::GetDMs(const std::string& peerId) const {
  std::shared_lock lock(dmStorageMu);
  auto it = dmStorage.find(peerId);
  return it == dmStorage.end() ? std::vector<DMMessage>{} : it->second;
}

std::unordered_map<std::string, std::vector<DMMessage>> Node::GetPendingDMs() const {
  auto accepted = loadAcceptedPeers(dataDir);
  if (!accepted) log::line("[DM] Error loading accepted peers: {}", accepted.error());
  const std::set<std::string> set = accepted ? *accepted : std::set<std::string>{};
  std::unordered_map<std::string, std::vector<DMMessage>> out;
  std::shared_lock lock(dmStorageMu);
  for (const auto& [peer, list] : dmStorage) {
    if (!list.empty() && !set.contains(peer)) out[peer] = list;
  }
  return out;
}

Status Node::AcceptDMPeer(const std::string& peerId) {
  std::lock_guard files(dmState().filesMu);
  auto set = loadAcceptedPeers(dataDir);
  // Every send accepts its peer: a peer already in a readable file needs no rewrite of
  // the same content.
  if (set && set->contains(peerId)) return ok();
  auto next = set.value_or(std::set<std::string>{});
  next.insert(peerId);
  return saveAcceptedPeers(dataDir, next);
}

Status Node::DeleteDMConversation(const std::string& peerId) {
  if (auto id = p2p::PeerId::parse(peerId); !id) return fail(id.error().wrap("invalid peer ID"));
  {
    std::lock_guard files(dmState().filesMu);
    auto set = loadAcceptedPeers(dataDir).value_or(std::set<std::string>{});
    set.erase(peerId);
    if (auto st = saveAcceptedPeers(dataDir, set); !st) return st;
  }
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(dmStorageMu);
    dmStorage.erase(peerId);
    ticket = dmState().changed(peerId);
  }
  // Through the ordered saves, so a save of the old conversation still in flight cannot
  // bring the file back after it was removed.
  return settleConversation(peerId, ticket);
}

bool Node::IsAcceptedPeer(const std::string& peerId) const {
  auto set = loadAcceptedPeers(dataDir);
  return set && set->contains(peerId);
}

std::vector<DMNotification> Node::GetDMNotifications() const {
  const std::string self = PeerID();
  const auto accepted = loadAcceptedPeers(dataDir).value_or(std::set<std::string>{});
  const auto counts = loadLastSeenCounts(dataDir).value_or(std::map<std::string, std::int64_t>{});
  std::vector<DMNotification> out;
  std::shared_lock lock(dmStorageMu);
  for (const auto& [peer, list] : dmStorage) {
    const bool pending = !accepted.contains(peer);
    std::size_t from = 0;
    if (!pending) {
      auto c = counts.find(peer);
      if (c != counts.end() && c->second > 0) from = static_cast<std::size_t>(c->second);
    }
    DMNotification n;
    n.PeerID = peer;
    n.IsPending = pending;
    for (std::size_t i = from; i < list.size(); ++i) {
      if (list[i].From != self) n.Messages.push_back(list[i]);
    }
    if (n.Messages.empty()) continue;
    n.UnreadCount = static_cast<int>(n.Messages.size());
    out.push_back(std::move(n));
  }
  return out;
}

Status Node::MarkDMsAsRead(const std::string& peerId) {
  std::int64_t length = 0;
  {
    std::shared_lock lock(dmStorageMu);
    if (auto it = dmStorage.find(peerId); it != dmStorage.end()) length = static_cast<std::int64_t>(it->second.size());
  }
  std::lock_guard files(dmState().filesMu);
  auto counts = loadLastSeenCounts(dataDir).value_or(std::map<std::string, std::int64_t>{});
  counts[peerId] = length;
  return saveLastSeenCounts(dataDir, counts);
}

Status Node::MarkAllDMsAsRead() {
  std::lock_guard files(dmState().filesMu);
  std::shared_lock lock(dmStorageMu);
  auto counts = loadLastSeenCounts(dataDir).value_or(std::map<std::string, std::int64_t>{});
  for (const auto& [peer, list] : dmStorage) counts[peer] = static_cast<std::int64_t>(list.size());
  return saveLastSeenCounts(dataDir, counts);
}

}  // namespace quorvane::node
