#include "node/bootnet/connect.h"

#include "node/bootnet/private_peers.h"
#include "node/core/node.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

Status Node::connect(const Context& dialCtx, const std::string& addr) {
  auto ma = p2p::Multiaddr::parse(addr);
  if (!ma) return std::unexpected(ma.error());
  auto target = ma->peer_id();
  if (!target) return fail("invalid p2p multiaddr");
  if (*target == host->id()) return ok();

  if (host->connect(dialCtx, *target, {ma->without_peer()})) return ok();

  if (!isBootnode) {
    auto relay = GetFirstBootnode();
    if (relay && host->connectedness(*relay) == p2p::Connectedness::Connected) {
      auto circuit = p2p::Multiaddr::parse(fmt::format("/p2p/{}/p2p-circuit", relay->to_base58()));
      if (circuit) {
        auto st = host->connect(dialCtx.with_timeout(kRelayDialTimeout), *target, {*circuit});
        if (!st) return fail(st.error().wrap("direct and relay connections failed"));
        log::line("[RELAY] Connected to {} via circuit relay", log::short_id_dots(target->to_base58()));
        return ok();
      }
    }
  }
  return fail("connection failed and relay unavailable");
}

Status Node::ConnectPeer(const Context& dialCtx, const std::string& addr) {
  log::line("[CONNECT] Attempting to connect to: {}", log::sanitize(addr));
  if (auto st = connect(dialCtx, addr); !st) return fail(st.error().wrap("failed to connect to peer"));
  log::line("[CONNECT] Successfully connected to peer");
  return ok();
}

Status Node::connectToPrivatePeer(const Context& dialCtx, const std::string& addr) {
  std::string target = addr;
  if (!target.starts_with("/")) {
    target = fmt::format("/ip4/{}/tcp/54545", addr);
    if (auto ma = p2p::Multiaddr::parse(target); !ma) return fail(ma.error().wrap("invalid multiaddr"));
  }
  if (auto st = connect(dialCtx, target); !st) return st;
  recordPrivatePeerOfAddress(*this, target);
  return ok();
}

}  // namespace quorvane::node
