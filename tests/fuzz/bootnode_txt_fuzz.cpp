// Bootnode discovery records as a DNS answer gives them. A record that parses keeps the
// address text as received and names the peer whose ID follows "/p2p/"; cutting the
// capability parts leaves an address that ends in that peer ID.

#include <cstdlib>
#include <string>

#include "node/base/bootnode_pool.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = node::ParseBootnodeTXTRecord(text);
  if (p.record && p.peerIDError) std::abort();
  if (p.record) {
    const auto& r = *p.record;
    if (!text.starts_with("dnsaddr=") || r.address != text.substr(8)) std::abort();
    if (r.peerID.empty()) std::abort();
    if (!node::StripCapabilitySuffixes(r.address).ends_with("/p2p/" + r.peerID.str())) std::abort();
  }
  (void)node::StripCapabilitySuffixes(text);
  return 0;
}
