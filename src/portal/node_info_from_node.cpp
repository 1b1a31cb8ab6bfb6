// The node-information source of a running node: each question goes to the node's own
// operation or field, under the field's lock where it has one.

#include <mutex>
#include <shared_mutex>

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

class NodeAsInfo final : public NodeInfoSource {
 public:
  explicit NodeAsInfo(const node::Node& node) : node_(node) {}

  std::string PeerID() const override { return node_.PeerID(); }
  std::string GetMyRegisteredDomain(const Context& ctx) const override { return node_.GetMyRegisteredDomain(ctx); }
  std::vector<std::string> BootnodePeerIDs() const override { return node_.BootnodePeerIDs; }
  bool BootnodeReachable() const override {
    std::shared_lock lock(node_.bootnodeReachableMu);
    return node_.bootnodeReachable;
  }
  Result<json::Json> GetPrivatePeersSettings(const Context& ctx) const override {
    return node_.GetPrivatePeersSettings(ctx);
  }
  std::string MainAdminPeerID() const override { return node_.settings ? node_.settings->adminPeerID : std::string(); }
  bool IsSubAdmin(std::string_view peer_id) const override { return node_.IsSubAdmin(peer_id); }
  std::vector<std::string> Addrs() const override { return node_.Addrs(); }

 private:
  const node::Node& node_;
};

}  // namespace

std::shared_ptr<const NodeInfoSource> node_info_of(const node::Node& node) {
  return std::make_shared<NodeAsInfo>(node);
}

WebBrowser::Parts WebBrowser::ForNode(node::Node& node, node::HTTPProxy* proxy) {
  Parts parts;
  parts.node = &node;
  parts.proxy = proxy;
  parts.info = node_info_of(node);
  return parts;
}

}  // namespace quorvane::portal
