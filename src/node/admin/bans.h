#pragma once
// What the bootnode side of bans shares with the connection watcher.

#include <string>

namespace quorvane::node {

class Node;

/// Removes a banned peer from the node's registry, then from its presence maps (one lock
/// at a time). Run at the end of a ban, and whenever the connection watcher turns a banned
/// peer away: a banned peer that redials may register before the watcher closes it.
void forgetBannedPeer(Node& n, const std::string& peerId);

}  // namespace quorvane::node
