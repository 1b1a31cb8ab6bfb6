// How the registry mirror and the start-up checks change the node's own-name state and
// legacy map.
#include "chain/domain_names.h"
#include "node/core/construction.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "util/log.h"

namespace quorvane::node {

void applyDomainChange(Node& node, const std::string& name, const std::shared_ptr<const DomainRecord>& record,
                       bool added) {
  std::unique_lock lock(node.domainMu);
  if (added && record) {
    for (auto it = node.domains.begin(); it != node.domains.end();) {
      if (it->first != name && it->second == record->PeerID) {
        log::line("[DOMAIN REGISTRY] Removed old domain {} for peer {} (new: {})", log::sanitize(it->first),
                  log::short_id_dots(record->PeerID), log::sanitize(name));
        it = node.domains.erase(it);
      } else {
        ++it;
      }
    }
    node.domains[name] = record->PeerID;
    log::line("[DOMAIN REGISTRY] Updated: {} -> {}", log::sanitize(name), log::short_id_dots(record->PeerID));
  } else {
    node.domains.erase(name);
    log::line("[DOMAIN REGISTRY] Removed: {}", log::sanitize(name));
  }
}

void Node::releaseOwnDomainFiles() {
  if (auto st = chain::deleteMyDomainFromDisk(dataDir); !st)
    log::line("[ERROR] Failed to delete mydomain.json: {}", st.error());
  if (auto st = chain::setDomainDeletedFlag(dataDir); !st)
    log::line("[NODE] Failed to write domain_deleted flag: {}", st.error());
}

void checkSavedDomain(Node& node, const std::string& name) {
  // The pre-seeded own record survives the fetch and gossip, so only the contract can say
  // whether the name is still ours. A failed read proves nothing: the name stays.
  if (!node.domainRegistry) return;
  auto owner = node.domainRegistry->reader().LookupDomainPeerId(normalizeDomainName(name));
  if (!owner) {
    log::line("[NODE] Could not verify saved domain {} on blockchain, keeping it: {}", log::sanitize(name),
              owner.error());
    return;
  }
  const std::string self = node.PeerID();
  if (*owner == self) {
    log::line("[NODE] Verified saved domain {} still exists on blockchain", log::sanitize(name));
    return;
  }
  log::line("[NODE] Saved domain {} no longer exists on blockchain (removed while offline), clearing",
            log::sanitize(name));
  {
    std::unique_lock lock(node.domainMu);
    if (node.myDomain == name) node.myDomain.clear();
    node.domainDeleted = true;
    node.domains.erase(name);
    node.saveDomainsToDisk();
  }
  // Our own pre-seeded record goes too, so lookups stop answering with this node.
  if (auto rec = node.domainRegistry->Peek(name); rec && rec->PeerID == self)
    node.domainRegistry->RemoveLocalDomain(name);
  node.releaseOwnDomainFiles();
}

}  // namespace quorvane::node
