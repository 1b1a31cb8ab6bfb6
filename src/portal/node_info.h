#pragma once
// What the node-information routes read from the node.
//
// The running program hands the portal its `Node`, which answers these through its own
// operations; tests hand a small fake instead, so the routes can be checked without a
// libp2p host. Every method may be called from many request threads at once and takes
// only the locks of the state it reads.

#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::portal {

class NodeInfoSource {
 public:
  virtual ~NodeInfoSource() = default;

  /// The node's own peer ID (base58 text).
  [[nodiscard]] virtual std::string PeerID() const = 0;
  /// The own registered domain label without ".tovr"; empty when there is none.
  [[nodiscard]] virtual std::string GetMyRegisteredDomain(const Context& ctx) const = 0;
  /// The peer IDs taken from the bootstrap addresses at start-up; empty when none.
  [[nodiscard]] virtual std::vector<std::string> BootnodePeerIDs() const = 0;
  /// Whether the node currently reaches a bootnode (read under its read lock).
  [[nodiscard]] virtual bool BootnodeReachable() const = 0;
  /// The private-peers settings object ({"enabled", "peers", "tunEnabled"}), read from the
  /// data directory on every call.
  [[nodiscard]] virtual Result<json::Json> GetPrivatePeersSettings(const Context& ctx) const = 0;
  /// The main administrator's peer ID, a setting of the system (may be empty).
  [[nodiscard]] virtual std::string MainAdminPeerID() const = 0;
  /// Whether `peer_id` is in the node's sub-administrator set.
  [[nodiscard]] virtual bool IsSubAdmin(std::string_view peer_id) const = 0;
  /// The node's own addresses, each ending in "/p2p/" and the own peer ID.
  [[nodiscard]] virtual std::vector<std::string> Addrs() const = 0;
};

}  // namespace quorvane::portal
