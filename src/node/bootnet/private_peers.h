#pragma once
// Private-peers mode: the connection gater and the helpers around private_peers.json.

#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include "p2p/host.h"

namespace quorvane {
class TaskGroup;
}

namespace quorvane::node {

/// The host's connection gater. Outbound connections are always allowed. Inbound ones are
/// refused while settings.json turns the mode on, unless the peer's ID is listed in
/// private_peers.json, or its IP is listed as an IP-only entry (which is then rewritten
/// with the peer's ID by a task of `tasks`; nothing is rewritten once the group is gone).
/// Unreadable files allow. Reads both files on every call.
p2p::ConnectionGater makePrivatePeersGater(std::string dataDir, std::weak_ptr<TaskGroup> tasks);

/// The text itself when it is an IP address; else the element after "ip4" when the text
/// holds "/ip4/"; else empty.
std::string extractIPFromAddr(std::string_view text);

/// Rewrites the first IP-only entry of private_peers.json for `ip` as
/// "/ip4/<ip>/tcp/54545/p2p/<peerID>"; a failed save is logged. One rewrite at a time.
void updatePrivatePeerWithID(const std::string& dataDir, const std::string& ip, const std::string& peerID);

/// Held by every read-modify-write of settings.json and private_peers.json (the route's
/// save and the gater's enrichment), so neither change is lost to the other.
std::mutex& privatePeersFileMu();

class Node;
/// After a successful dial of an address without "/p2p/": records the ID of the first
/// connected peer with an address holding the address's IP in the IP-only entry.
void recordPrivatePeerOfAddress(Node& node, const std::string& address);

}  // namespace quorvane::node
