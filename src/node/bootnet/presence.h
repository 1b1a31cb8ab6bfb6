#pragma once
// Presence: bootnodes see every node connect and leave and report the peers that own a
// name; ordinary nodes keep a presence set in which a report lives 15 s.
//
// On bootnodes the connection watcher (`peerNotifiee`) turns banned peers away, pushes a
// `PeerStatusGossip` when a named peer connects or has been gone for 3 s, and a loop
// pushes the whole set of named peers connected to it every 5 s. Ordinary nodes expire
// reports older than 15 s on a 5 s pass.

#include <chrono>
#include <memory>
#include <string>

namespace quorvane::node {

class Node;

inline constexpr std::chrono::seconds onlinePeerTTL{15};
inline constexpr std::chrono::seconds kPresencePeriod{5};
inline constexpr std::chrono::seconds kOfflineGrace{3};

/// Registers the bootnode's connection watcher with the node's host. The watcher holds
/// the node weakly; its work runs on the node's tasks, one lane per peer, so the host's
/// notice thread never waits on a ban check and one peer's notices apply in order.
void registerPeerNotifiee(const std::shared_ptr<Node>& node);

/// True when `peerId` owns at least one name: of the domain registry's cache when the
/// node has one, else of the legacy domain map.
[[nodiscard]] bool peerOwnsName(const Node& n, const std::string& peerId);

}  // namespace quorvane::node
