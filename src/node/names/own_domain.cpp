#include <map>

#include "chain/domain_names.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "util/log.h"

namespace quorvane::node {

std::string Node::MyDomain() const {
  std::shared_lock lock(domainMu);
  return myDomain;
}

std::string Node::GetMyRegisteredDomain(const Context&) const { return chain::registeredDomainLabel(MyDomain()); }

std::unordered_map<std::string, std::string> Node::ListDomains() const {
  std::unordered_map<std::string, std::string> out;
  if (domainRegistry) {
    for (auto& [name, rec] : domainRegistry->GetAllDomains()) out.emplace(name, rec.PeerID);
    return out;
  }
  std::shared_lock lock(domainMu);
  out = domains;
  return out;
}

Result<std::string> Node::ResolveDomain(std::string_view name) const {
  const std::string full = normalizeDomainName(name);
  if (domainRegistry) {
    if (auto rec = domainRegistry->LookupDomain(full)) {
      log::line("[RESOLVE] Domain {} found in domainRegistry: peerID={}", log::sanitize(full), rec->PeerID);
      return rec->PeerID;
    }
  }
  {
    std::shared_lock lock(domainMu);
    if (auto it = domains.find(full); it != domains.end()) {
      log::line("[RESOLVE] Domain {} found in legacy domains map: peerID={}", log::sanitize(full), it->second);
      return it->second;
    }
  }
  log::line("[RESOLVE] Domain {} NOT FOUND in either registry", log::sanitize(full));
  return fail("domain not found: {}", full);
}

std::string Node::loadMyDomainFromDisk() { return chain::loadMyDomainFromDisk(dataDir, PeerID()); }

void Node::saveDomainsToDisk() {
  (void)chain::saveDomainsToDisk(dataDir, std::map<std::string, std::string>(domains.begin(), domains.end()));
}

}  // namespace quorvane::node
