#include <map>

#include "chain/domain_names.h"
#include "node/core/node.h"

namespace quorvane::node {

std::string Node::MyDomain() const {
  std::shared_lock lock(domainMu);
  return myDomain;
}

std::string Node::GetMyRegisteredDomain(const Context&) const { return chain::registeredDomainLabel(MyDomain()); }

std::string Node::loadMyDomainFromDisk() { return chain::loadMyDomainFromDisk(dataDir, PeerID()); }

void Node::saveDomainsToDisk() {
  (void)chain::saveDomainsToDisk(dataDir, std::map<std::string, std::string>(domains.begin(), domains.end()));
}

}  // namespace quorvane::node
