#pragma once
// The last steps of `New`: stream handler registration and the background tasks.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "node/core/node.h"
#include "p2p/host.h"
#include "p2p/stream.h"

namespace quorvane::node {

/// Where a protocol is answered.
enum class ProtocolScope { BootnodesOnly, EveryNode };

/// A stream handler of the node; it owns the stream.
using StreamMethod = void (Node::*)(p2p::Stream stream);
/// A request/reply handler of the node: given the stream's first JSON value, returns the
/// answer to write back (nullopt: close without one). See `p2p::Host::set_json_handler`.
using JsonMethod = std::optional<std::string> (Node::*)(p2p::JsonRequest request);

/// One stream protocol of the node. A protocol with neither `method` nor `json` is not
/// built yet and is not registered.
struct ProtocolEntry {
  std::string_view id;
  std::string_view handler;
  ProtocolScope scope;
  StreamMethod method = nullptr;
  /// Set instead of `method` for request/reply protocols.
  JsonMethod json = nullptr;
};

/// The 39 protocols in registration order: 17 for bootnodes only, then 22 for every node.
/// The IDs of the bootnode network's own protocols are those of `proto::` (wire.h).
std::span<const ProtocolEntry> nodeProtocols();

/// Registers the handlers the node answers (by its mode) and starts the background tasks.
void registerHandlersAndStartTasks(const std::shared_ptr<Node>& node, bool enableTun);

}  // namespace quorvane::node
