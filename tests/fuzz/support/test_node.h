#pragma once
// A Node without a host for the fuzz targets: its data folder is a scratch folder, its
// settings are the defaults (no outside service is contacted; the chain endpoint is a
// closed loopback port), it has a wallet and its task groups, so
// stream handlers and routes run as in the program, and whatever would reach another
// peer fails at once.

#include <memory>
#include <string>

#include "node/core/node.h"

namespace quorvane::fuzz {

inline constexpr const char* kPeerA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
inline constexpr const char* kPeerB = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
inline constexpr const char* kPeerC = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

/// A node in a fresh scratch folder named after `name`; kPeerC is its bootnode. With
/// `withHost` it has a host of its own listening on 127.0.0.1 (no NAT mapping, no relays,
/// no DHT, no bootnode connection), so sends to other peers fail as they do offline.
/// With `asAdmin` (and a host) the node's own ID is the main administrator's, so the
/// administrators' routes do their work instead of refusing.
std::unique_ptr<node::Node> testNode(std::string_view name, bool withHost = false, bool asAdmin = false);

/// Removes everything in the node's data folder, so one input never sees another's files.
void clearDataDir(const node::Node& n);

}  // namespace quorvane::fuzz
