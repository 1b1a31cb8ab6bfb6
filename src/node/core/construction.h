#pragma once
// `New`: the only constructor of a running Node.
//
// It prepares the data folder and identity, derives the wallet, builds the libp2p host,
// DHT and pubsub, creates every manager and loads every store, brings up the domain
// registry, builds the bootnode pool, makes the first connections, registers the stream
// handlers and starts the background tasks, in that order. It returns a complete node,
// or an error and no node: only the data folder, the identity, the wallet derivation, the
// connection manager, the host, the DHT and pubsub stop start-up; every other failure is
// logged and start-up goes on.
//
// Every task, stream and manager that `New` starts runs on the node's task group, whose
// scope is a child of `ctx`; `Node::Close` (or cancelling `ctx`) ends them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node/core/node.h"
#include "p2p/host.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::node {

struct SystemSettings;
struct DomainRecord;

/// Builds the node. `listenPort` 0 or less: a port chosen by the system. `bootstrap`:
/// multiaddresses ending in "/p2p/" + peer ID, tried in order (empty in private-peers
/// mode). `settings`: the system settings (endpoints of outside services).
Result<std::shared_ptr<Node>> New(const Context& ctx, const std::string& nick, std::int64_t listenPort,
                                  const std::string& baseDir, const std::vector<std::string>& bootstrap,
                                  bool isBootnode, bool enableTun, std::shared_ptr<const SystemSettings> settings);

/// The host's address factory: drops IPv4 loopback addresses, and appends
/// "/ip4/<publicIP>/tcp/<port>" once when the public IP is known and `port` is above 0.
/// Called by the host from its own threads; it only computes and logs.
p2p::AddressFactory makeAddressFactory(std::string publicIP, std::int64_t port);

/// The domain registry's change callback: keeps the legacy map `domains` at one name per
/// peer for every name the registry adds, and drops removed names. Takes `domainMu`.
void applyDomainChange(Node& node, const std::string& name, const std::shared_ptr<const DomainRecord>& record,
                       bool added);

/// The saved-domain check: when the registry no longer maps `name` to this node, clears
/// the own name everywhere and writes the domain-deleted flag.
void checkSavedDomain(Node& node, const std::string& name);

/// The peer IDs of the bootstrap list, one per address holding "/p2p/" exactly once, each
/// logged "[NODE] Extracted bootnode peer ID: %s".
std::vector<std::string> extractBootnodePeerIDs(const std::vector<std::string>& bootstrap);

}  // namespace quorvane::node
