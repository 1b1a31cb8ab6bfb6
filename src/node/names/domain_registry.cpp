#include "node/names/domain_registry.h"

#include "node/base/system_settings.h"
#include "util/log.h"

namespace quorvane::node {

DomainRegistry::DomainRegistry(std::string dataDir, bool isBootnode, ChangeCallback onDomainChange)
    : dataDir_(std::move(dataDir)), isBootnode_(isBootnode), onDomainChange_(std::move(onDomainChange)) {}

void DomainRegistry::SetDHT(std::shared_ptr<p2p::Dht> dht) {
  std::unique_lock lock(mu_);
  dht_ = std::move(dht);
}

Status DomainRegistry::Start() { return fail("chain synchronisation is not available in this build"); }

Result<int> DomainRegistry::ReconcileWithContract() {
  return fail("chain synchronisation is not available in this build");
}

std::shared_ptr<const DomainRecord> DomainRegistry::LookupDomain(std::string_view name) const {
  std::string key = normalizeDomainName(name);
  std::shared_lock lock(mu_);
  auto it = domains_.find(key);
  return it == domains_.end() ? nullptr : it->second;
}

std::map<std::string, DomainRecord> DomainRegistry::GetAllDomains() const {
  std::shared_lock lock(mu_);
  std::map<std::string, DomainRecord> out;
  for (const auto& [name, rec] : domains_)
    if (isValidDomainFormat(name)) out.emplace(name, *rec);
  return out;
}

void DomainRegistry::AddLocalDomain(std::string_view name, const std::string& peerID, const std::string& evmAddress,
                                    std::uint64_t timestamp) {
  std::string key = normalizeDomainName(name);
  if (!isValidDomainFormat(key)) {
    log::line("[DOMAIN REGISTRY] Rejected invalid domain name: {}", log::sanitize(key));
    return;
  }
  std::shared_ptr<const DomainRecord> rec;
  {
    std::unique_lock lock(mu_);
    auto it = domains_.find(key);
    std::uint64_t ts = timestamp;
    if (ts == 0 && it != domains_.end()) ts = it->second->Timestamp;
    rec = std::make_shared<const DomainRecord>(DomainRecord{key, evmAddress, peerID, ts});
    domains_[key] = rec;
  }
  if (onDomainChange_) onDomainChange_(key, rec, true);
}

void DomainRegistry::RemoveLocalDomain(std::string_view name) {
  std::string key = normalizeDomainName(name);
  std::shared_ptr<const DomainRecord> removed;
  {
    std::unique_lock lock(mu_);
    auto it = domains_.find(key);
    if (it == domains_.end()) return;
    removed = it->second;
    domains_.erase(it);
  }
  if (onDomainChange_) onDomainChange_(key, removed, false);
}

Result<std::shared_ptr<DomainRegistry>> NewDomainRegistry(const Context&, const SystemSettings& settings,
                                                          const std::string& dataDir, bool isBootnode,
                                                          const std::string&,
                                                          DomainRegistry::ChangeCallback onDomainChange) {
  if (settings.registryContract.empty()) return fail("registry contract address is not configured");
  return std::make_shared<DomainRegistry>(dataDir, isBootnode, std::move(onDomainChange));
}

void BlockchainSyncer::Stop() {}

Result<std::shared_ptr<BlockchainSyncer>> NewBlockchainSyncer(const Context&, const SystemSettings& settings,
                                                              const std::string&, bool, const std::string&) {
  if (settings.registryContract.empty()) return fail("registry contract address is not configured");
  return fail("contract writes are not available in this build");
}

}  // namespace quorvane::node
