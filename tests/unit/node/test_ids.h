#pragma once
// Peer IDs made from fixed seeds, and a pool filled from fixed discovery records.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "node/base/bootnode_pool.h"
#include "node/base/system_settings.h"
#include "p2p/ids/keys.h"
#include "p2p/ids/peer_id.h"

namespace quorvane::node::testing {

inline p2p::PeerId peerOfSeed(unsigned char b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return p2p::PeerId::from_private_key(*p2p::Ed25519PrivateKey::from_seed(seed));
}

inline std::shared_ptr<BootnodePool> poolOf(const std::vector<p2p::PeerId>& members) {
  SystemSettings s;
  s.discoveryDomain = "boot.test";
  std::vector<std::string> records;
  for (const auto& id : members) records.push_back("dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + id.str());
  BootnodePool::Options o;
  o.dnsLookup = [records](const std::string&) -> Result<std::vector<std::string>> { return records; };
  o.dohLookup = [](const std::string&) -> Result<std::vector<std::string>> { return fail("no DoH in tests"); };
  o.isBusy = [](const std::string&) { return false; };
  return NewBootnodePool(s, std::move(o));
}

}  // namespace quorvane::node::testing
