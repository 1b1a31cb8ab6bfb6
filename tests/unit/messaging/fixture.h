#pragma once
// Nodes for the messaging tests: a bare `Node` record with a loopback host, a task group
// and a data folder of its own with its dm folder, as `New` leaves them. Handlers are
// called directly with the request a peer's stream would bring.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../bootnet/test_nodes.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/task_group.h"

namespace quorvane::node::testing {

/// A new empty folder with its dm folder, removed when the test process exits.
inline std::filesystem::path messagingDir(const std::string& name) {
  auto dir = freshDir("dm-" + name);
  std::filesystem::create_directories(dir / "dm");
  return dir;
}

/// A random, valid peer ID.
inline std::string randomPeer() {
  return p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()).to_base58();
}

/// A node record (kept until the process ends) with a task group and a dm folder.
inline std::shared_ptr<Node> messagingNode(const std::string& name, bool withHost = true) {
  auto n = makeNode("dm-" + name, false, withHost);
  std::filesystem::create_directories(std::filesystem::path(n->dataDir) / "dm");
  n->tasks = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = name});
  n->ctx = n->tasks->context();
  return n;
}

/// What a peer's stream on a JSON protocol hands the handler.
inline p2p::JsonRequest requestFrom(const std::string& peer, Result<std::string> message) {
  p2p::JsonRequest r;
  r.peer = p2p::PeerId::parse(peer).value();
  r.message = std::move(message);
  return r;
}

inline DMMessage msg(std::string from, std::string text) {
  return DMMessage{.From = std::move(from), .Nick = "n", .Message = std::move(text),
                   .Timestamp = std::chrono::system_clock::now()};
}

}  // namespace quorvane::node::testing
