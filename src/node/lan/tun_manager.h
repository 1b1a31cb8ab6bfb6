#pragma once
// TunManager: the virtual LAN over a TUN adapter. Not available on this platform yet:
// `NewTunManager` fails, and the node goes on without a virtual LAN.

#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {
class Host;
class PubSub;
}  // namespace quorvane::p2p

namespace quorvane::node {

class TunManager {
 public:
  /// The own virtual-LAN address in 10.0.0.0/24.
  std::string selfIP;
  Status Close() { return ok(); }
};

/// Errors: "failed to create TUN interface: <reason>".
Result<std::shared_ptr<TunManager>> NewTunManager(const Context& ctx, const std::shared_ptr<p2p::Host>& host,
                                                  const std::shared_ptr<p2p::PubSub>& ps, const std::string& dataDir);

}  // namespace quorvane::node
