#include <unordered_set>

#include "node/base/addresses.h"
#include "node/core/node.h"
#include "p2p/host.h"

namespace quorvane::node {

std::vector<std::string> Node::Addrs() const {
  if (!host) return {};
  return buildAddrs(host->addrs(), PeerID());
}

std::vector<std::string> Node::ReachableAddrs() const {
  if (!host) return {};
  return buildReachableAddrs(host->addrs(), PeerID(), getPublicIP());
}

std::vector<std::string> Node::PublicAddrs() const {
  if (!host) return {};
  return buildPublicAddrs(host->addrs(), PeerID(), getPublicIP());
}

std::string Node::getPublicIP() const { return settings ? node::getPublicIP(*settings) : std::string(); }

std::vector<std::string> Node::Peers() const {
  std::vector<std::string> candidates;
  if (isBootnode) {
    if (host)
      for (const auto& p : host->peers()) candidates.push_back(p.to_base58());
  } else {
    std::shared_lock lock(onlinePeersMu);
    for (const auto& [id, online] : onlinePeers) candidates.push_back(id);
  }
  std::string self = PeerID();
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto& id : candidates) {
    if (id == self || IsBootnodePeer(id) || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace quorvane::node
