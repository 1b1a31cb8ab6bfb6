#pragma once
// TunManager: the virtual LAN over a TUN adapter. Not available on this platform yet:
// `NewTunManager` fails, and the node goes on without a virtual LAN.

#include <memory>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {
class Host;
class PubSub;
class PeerId;
}  // namespace quorvane::p2p

namespace quorvane::node {

class TunManager {
 public:
  /// The own virtual-LAN address in 10.0.0.0/24.
  std::string selfIP;
  virtual ~TunManager() = default;
  Status Close() { return ok(); }
  /// The peer's virtual-LAN address as dotted text, when it has one. None until the
  /// virtual LAN is built.
  [[nodiscard]] virtual std::optional<std::string> GetPeerIP(const p2p::PeerId& peer) const {
    (void)peer;
    return std::nullopt;
  }
};

/// Errors: "failed to create TUN interface: <reason>".
Result<std::shared_ptr<TunManager>> NewTunManager(const Context& ctx, const std::shared_ptr<p2p::Host>& host,
                                                  const std::shared_ptr<p2p::PubSub>& ps, const std::string& dataDir);

}  // namespace quorvane::node
