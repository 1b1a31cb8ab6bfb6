#pragma once
// The client's choice of bootnode for a domain request: retries on a busy or wrong
// bootnode, one failover for writes, and the ring walk for reads. The decisions are kept
// apart from the network so they can be tested on scripted replies.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace quorvane::node {

/// The useful part of a successful `DomainResponse`.
struct DomainReply {
  /// "list": name → owner peer ID; empty otherwise.
  std::optional<std::map<std::string, std::string>> Domains;
  /// "resolve": the owner's peer ID.
  std::string PeerID;
};

/// Waits and attempts of a write whose bootnode stays busy.
inline constexpr int kDomainWriteRetries = 20;
inline constexpr std::chrono::seconds kDomainRetryWait{5};

/// The domain-capable bootnodes as the client sees them (base58 peer IDs).
struct DomainRing {
  /// The bootnode assigned to the name; empty when none is known.
  std::string first;
  /// The successor of a bootnode in the ring; empty when there is none.
  std::function<std::string(const std::string&)> next;
  /// The number of domain-capable bootnodes (at least 1 is assumed).
  int size = 1;
};

/// One exchange with one bootnode: the reply, or the refusal / transport error text.
using DomainExchange = std::function<Result<DomainReply>(const std::string& bootnode)>;
/// Waits `d` or until `ctx` ends; false when it ended.
using DomainWait = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

/// True for the three write ops, compared exactly.
[[nodiscard]] bool isDomainWriteOp(std::string_view op) noexcept;

/// Runs a remote request over the ring (the local path is the caller's). Writes: up to
/// 20 waits of 5 s on "already in progress" / "wrong bootnode" to the same bootnode, then
/// "bootnode busy after %d retries: %w"; "failed to open stream" / "connection refused"
/// fail over once to the next bootnode, without retries; any other refusal at once.
/// Reads (and unknown ops): each bootnode of the ring once from the first, then
/// "all bootnodes failed, last error: %w".
Result<DomainReply> runDomainRequest(const Context& ctx, std::string_view op, std::string_view domain,
                                     const DomainRing& ring, const DomainExchange& exchange, const DomainWait& wait);

}  // namespace quorvane::node
