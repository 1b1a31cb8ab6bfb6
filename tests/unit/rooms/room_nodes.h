#pragma once
// Nodes for the room tests: the bare records of the bootnode-network tests, plus a task
// group, a pubsub router and an own name, and helpers that hand a handler one request
// the way the host does.

#include <memory>
#include <string>

#include "../bootnet/test_nodes.h"
#include "node/messaging/rooms.h"
#include "p2p/pubsub.h"
#include "util/task_group.h"

namespace quorvane::node::testing {

/// A node (with its tasks); with a host also a pubsub router; `name` becomes its own domain.
inline std::shared_ptr<Node> makeRoomNode(const std::string& label, bool bootnode = false, bool withHost = true,
                                          const std::string& name = "") {
  auto n = makeNode(label, bootnode, withHost);  // already has its task group and scope
  if (withHost && n->host) {
    auto ps = p2p::PubSub::create(*n->host);
    if (ps) n->ps = std::shared_ptr<p2p::PubSub>(std::move(*ps));
  }
  if (!name.empty()) n->myDomain = name + ".tovr";
  return n;
}

inline p2p::PeerId randomPeer() { return p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()); }

inline p2p::JsonRequest jsonRequest(const p2p::PeerId& from, Result<std::string> text) {
  p2p::JsonRequest r;
  r.peer = from;
  r.message = std::move(text);
  return r;
}

using JsonHandler = std::optional<std::string> (Node::*)(p2p::JsonRequest);

/// Serves `protocol` on the node's host with a request/reply handler of the node.
inline void serveJson(const std::shared_ptr<Node>& n, const std::string& protocol, JsonHandler h) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(protocol, [weak, h](p2p::JsonRequest req) -> std::optional<std::string> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    return ((*node).*h)(std::move(req));
  }));
}

}  // namespace quorvane::node::testing
