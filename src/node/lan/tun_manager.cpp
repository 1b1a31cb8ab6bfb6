#include "node/lan/tun_manager.h"

namespace quorvane::node {

Result<std::shared_ptr<TunManager>> NewTunManager(const Context&, const std::shared_ptr<p2p::Host>&,
                                                  const std::shared_ptr<p2p::PubSub>&, const std::string&) {
  return fail("failed to create TUN interface: the virtual LAN is not available on this platform yet");
}

}  // namespace quorvane::node
