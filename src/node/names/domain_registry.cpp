#include "node/names/domain_registry.h"

#include "chain/bytes.h"
#include "chain/keccak.h"
#include "node/base/system_settings.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

constexpr mode_t kRecordFormMode = 0644;

// The first 8 bytes of a hash as 16 hex digits, as log lines show hashes.
std::string hashPrefix(const chain::Hash32& h) { return chain::to_hex(chain::ByteView(h.data(), 8)); }

std::string shortPeer(std::string_view id) {
  return id.size() > 16 ? std::string(id.substr(0, 16)) + "..." : std::string(id);
}

// One member of the record form; nullopt when a field has the wrong type.
std::optional<DomainRecord> decodeRecord(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  DomainRecord r;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("Domain", r.Name) || !text("EvmAddress", r.EVMAddress) || !text("PeerId", r.PeerID)) return std::nullopt;
  if (auto it = v.find("RegisterTimestamp"); it != v.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) return std::nullopt;
    r.Timestamp = it->get<std::uint64_t>();
  }
  return r;
}

}  // namespace

std::string renderRecordForm(const std::map<std::string, DomainRecord>& records) {
  json::Record out = json::Record::object();
  for (const auto& [name, r] : records) {
    json::Record rec;
    rec["Domain"] = r.Name;
    rec["EvmAddress"] = r.EVMAddress;
    rec["PeerId"] = r.PeerID;
    rec["RegisterTimestamp"] = r.Timestamp;
    out[name] = std::move(rec);
  }
  return json::indented(out);
}

DomainRegistry::DomainRegistry(const Context& parent, Options options)
    : opts_(std::move(options)),
      ctx_(parent.with_cancel()),
      reader_(opts_.client, opts_.contract, chain::EmptyPeerId::Value, ctx_) {
  if (!opts_.tasks) ownTasks_ = std::make_shared<TaskGroup>(ctx_, TaskGroup::Options{.name = "domain-registry"});
  if (auto st = loadDomainsFromDisk(); !st)
    log::line("[DOMAIN REGISTRY] Could not load cached domains: {}", st.error());
}

namespace {

DomainRegistry::Options offlineOptions(std::string dataDir, bool isBootnode, DomainRegistry::ChangeCallback cb) {
  DomainRegistry::Options o;
  o.dataDir = std::move(dataDir);
  o.isBootnode = isBootnode;
  o.onDomainChange = std::move(cb);
  auto client = chain::RpcClient::dial("http://127.0.0.1:0");
  o.client = std::move(*client);
  o.client->close();
  return o;
}

}  // namespace

DomainRegistry::DomainRegistry(std::string dataDir, bool isBootnode, ChangeCallback onDomainChange)
    : DomainRegistry(Context::background(), offlineOptions(std::move(dataDir), isBootnode, std::move(onDomainChange))) {}

DomainRegistry::~DomainRegistry() {
  ctx_.cancel();
  if (ownTasks_) ownTasks_->close();
}

void DomainRegistry::spawn(std::string_view name, std::function<void(const Context&)> fn) const {
  auto& group = opts_.tasks ? opts_.tasks : ownTasks_;
  // The task ends with the registry's scope as well as with the group's.
  Context scope = ctx_;
  (void)group->spawn(name, [scope, fn = std::move(fn)](const Context& groupCtx) {
    if (scope.done() || groupCtx.done()) return;
    fn(scope);
  });
}

void DomainRegistry::SetDHT(std::shared_ptr<p2p::Dht> dht) {
  std::unique_lock lock(mu_);
  dht_ = std::move(dht);
}

// ---- Cache reads -------------------------------------------------------------------------

std::shared_ptr<const DomainRecord> DomainRegistry::LookupDomain(std::string_view name) const {
  const std::string key = normalizeDomainName(name);
  std::shared_lock lock(mu_);
  if (auto it = domains_.find(key); it != domains_.end()) {
    log::line("[DOMAIN REGISTRY] LookupDomain({}) FOUND: peerID={}", log::sanitize(key), log::sanitize(it->second->PeerID));
    return it->second;
  }
  log::line("[DOMAIN REGISTRY] LookupDomain({}) NOT FOUND. Available domains:", log::sanitize(key));
  for (const auto& [n, _] : domains_) log::line("[DOMAIN REGISTRY]   - {}", log::sanitize(n));
  return nullptr;
}

std::shared_ptr<const DomainRecord> DomainRegistry::Peek(std::string_view name) const {
  const std::string key = normalizeDomainName(name);
  std::shared_lock lock(mu_);
  auto it = domains_.find(key);
  return it == domains_.end() ? nullptr : it->second;
}

std::string DomainRegistry::LookupByPeerID(std::string_view peerID) const {
  std::shared_lock lock(mu_);
  auto it = peerIDToDomain_.find(peerID);
  return it == peerIDToDomain_.end() ? std::string() : it->second;
}

std::map<std::string, DomainRecord> DomainRegistry::GetAllDomains() const {
  std::shared_lock lock(mu_);
  std::map<std::string, DomainRecord> out;
  for (const auto& [name, rec] : domains_)
    if (isValidDomainFormat(name)) out.emplace(name, *rec);
  return out;
}

std::size_t DomainRegistry::GetDomainCount() const {
  std::shared_lock lock(mu_);
  return domains_.size();
}

bool DomainRegistry::IsRegistered(std::string_view name) const {
  const std::string key = normalizeDomainName(name);
  std::shared_lock lock(mu_);
  return domains_.contains(key);
}

std::uint64_t DomainRegistry::lastProcessedBlock() const {
  std::shared_lock lock(mu_);
  return lastProcessedBlock_;
}

// ---- Cache writes ------------------------------------------------------------------------

void DomainRegistry::removeFromPeerIndexLocked(const std::string& peerID, const std::string& name) {
  // Only the mapping that still points at this name goes: the peer may own another one.
  if (auto it = peerIDToDomain_.find(peerID); it != peerIDToDomain_.end() && it->second == name)
    peerIDToDomain_.erase(it);
}

void DomainRegistry::AddLocalDomain(std::string_view name, const std::string& peerID, const std::string& evmAddress,
                                    std::uint64_t timestamp) {
  const std::string key = normalizeDomainName(name);
  if (!isValidDomainFormat(key)) {
    log::line("[DOMAIN REGISTRY] Rejecting invalid domain format: {}", log::sanitize(key));
    return;
  }
  const auto peerHash = chain::keccak256(peerID);
  const auto nameHash = chain::keccak256(key);
  log::line("[DOMAIN REGISTRY] AddLocalDomain: domain={}, domainHash={}, peerIDHash={}", log::sanitize(key),
            hashPrefix(nameHash), hashPrefix(peerHash));
  std::shared_ptr<const DomainRecord> rec;
  {
    std::unique_lock lock(mu_);
    std::uint64_t ts = timestamp;
    if (ts == 0) {
      if (auto it = domains_.find(key); it != domains_.end()) ts = it->second->Timestamp;
    }
    rec = std::make_shared<const DomainRecord>(DomainRecord{key, evmAddress, peerID, ts});
    domains_[key] = rec;
    peerIDToDomain_[peerID] = key;
    hashToPeerID_[peerHash] = peerID;
    domainNameHash_[nameHash] = key;
  }
  log::line("[DOMAIN REGISTRY] Added local domain: {} -> {} (domainHash stored: {})", log::sanitize(key),
            log::sanitize(shortPeer(peerID)), hashPrefix(nameHash));
  if (opts_.onDomainChange) opts_.onDomainChange(key, rec, true);
}

void DomainRegistry::RemoveLocalDomain(std::string_view name) {
  const std::string key = normalizeDomainName(name);
  std::shared_ptr<const DomainRecord> removed;
  {
    std::unique_lock lock(mu_);
    auto it = domains_.find(key);
    if (it == domains_.end()) return;
    removed = it->second;
    domains_.erase(it);
    removeFromPeerIndexLocked(removed->PeerID, key);
  }
  if (opts_.onDomainChange) opts_.onDomainChange(key, removed, false);
}

void DomainRegistry::ResolvePeerMapping(std::string_view name, const std::string& peerID) {
  const std::string key = normalizeDomainName(name);
  std::unique_lock lock(mu_);
  if (auto it = domains_.find(key);
      it != domains_.end() && it->second->PeerID == peerID && !peerID.starts_with("hash:"))
    return;
  const auto peerHash = chain::keccak256(peerID);
  const auto nameHash = chain::keccak256(key);
  const std::string placeholder = "hash:" + chain::to_hex(peerHash);
  auto found = std::find_if(domains_.begin(), domains_.end(),
                            [&](const auto& kv) { return kv.second->PeerID == placeholder; });
  hashToPeerID_[peerHash] = peerID;
  domainNameHash_[nameHash] = key;
  if (found == domains_.end()) return;
  const std::string oldKey = found->first;
  auto old = found->second;
  log::line("[DOMAIN REGISTRY] Resolving placeholder {} -> real domain {} with peerID {}", log::sanitize(oldKey),
            log::sanitize(key), log::sanitize(shortPeer(peerID)));
  domains_.erase(found);
  domains_[key] = std::make_shared<const DomainRecord>(DomainRecord{key, old->EVMAddress, peerID, old->Timestamp});
  peerIDToDomain_[peerID] = key;
  log::line("[DOMAIN REGISTRY] Successfully resolved: {} -> {}", log::sanitize(key), log::sanitize(shortPeer(peerID)));
}

void DomainRegistry::RegisterPeerIDMapping(const std::string& peerID) {
  std::unique_lock lock(mu_);
  hashToPeerID_[chain::keccak256(peerID)] = peerID;
}

// ---- Persistence -------------------------------------------------------------------------

Status DomainRegistry::loadDomainsFromDisk() {
  if (opts_.dataDir.empty()) return fail("dataDir not set");
  const auto path = std::filesystem::path(opts_.dataDir) / chain::kDomainsFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log::line("[DOMAIN REGISTRY] No cached domains file found, will sync from blockchain");
    return ok();
  }
  auto text = file::read_file(path);
  if (!text) return fail(text.error());
  auto doc = json::parse(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return fail("failed to parse domains.json in any known format");

  // The record form: every member an object of record fields (null members are dropped).
  std::map<std::string, std::optional<DomainRecord>> records;
  bool recordForm = true;
  if (doc->is_object()) {
    for (const auto& [name, v] : doc->items()) {
      if (v.is_null()) {
        records.emplace(name, std::nullopt);
        continue;
      }
      auto r = decodeRecord(v);
      if (!r) {
        recordForm = false;
        break;
      }
      records.emplace(name, std::move(*r));
    }
  }
  if (recordForm) {
    int dropped = 0;
    {
      std::unique_lock lock(mu_);
      for (auto& [name, r] : records) {
        if (!isValidDomainFormat(name) || !r) {
          log::line("[DOMAIN REGISTRY] Removing invalid domain format from cache: {}", log::sanitize(name));
          ++dropped;
          continue;
        }
        if (!r->PeerID.empty()) peerIDToDomain_[r->PeerID] = name;
        domains_[name] = std::make_shared<const DomainRecord>(std::move(*r));
      }
    }
    if (dropped == 0) {
      log::line("[DOMAIN REGISTRY] Loaded {} cached domains from disk (new format)", GetDomainCount());
    } else {
      log::line("[DOMAIN REGISTRY] Loaded {} cached domains from disk (removed {} invalid formats)", GetDomainCount(),
                dropped);
      saveInBackground("[DOMAIN REGISTRY] Failed to save cleaned domains: {}");
    }
    return ok();
  }

  // The flat form: name to owner peer ID.
  for (const auto& [name, v] : doc->items()) {
    if (!v.is_string() && !v.is_null()) return fail("failed to parse domains.json in any known format");
  }
  int dropped = 0;
  {
    std::unique_lock lock(mu_);
    for (const auto& [name, v] : doc->items()) {
      if (!isValidDomainFormat(name)) {
        log::line("[DOMAIN REGISTRY] Removing invalid domain format from cache: {}", log::sanitize(name));
        ++dropped;
        continue;
      }
      std::string peer = v.is_string() ? v.get<std::string>() : "";
      if (!peer.empty()) peerIDToDomain_[peer] = name;
      domains_[name] = std::make_shared<const DomainRecord>(DomainRecord{name, "", peer, 0});
    }
  }
  if (dropped == 0) {
    log::line("[DOMAIN REGISTRY] Loaded {} cached domains from disk (old format, missing timestamps - will fetch from "
              "blockchain)",
              GetDomainCount());
  } else {
    log::line("[DOMAIN REGISTRY] Loaded {} cached domains from disk (removed {} invalid formats, old format)",
              GetDomainCount(), dropped);
  }
  return ok();
}

Status DomainRegistry::saveDomainsToDisk() const {
  if (opts_.dataDir.empty()) return fail("dataDir not set");
  auto st = chain::writeDomainsFile(
      opts_.dataDir,
      [this]() -> Result<std::string> {
        std::map<std::string, DomainRecord> copy;
        {
          std::shared_lock lock(mu_);
          for (const auto& [name, rec] : domains_) copy.emplace(name, *rec);
        }
        return renderRecordForm(copy);
      },
      kRecordFormMode);
  if (!st) return wrapped(st, "failed to write domains.json");
  return ok();
}

void DomainRegistry::saveInBackground(std::string failureLine) {
  spawn("domain-registry-save", [this, failureLine = std::move(failureLine)](const Context&) {
    if (auto st = saveDomainsToDisk(); !st) log::line("{}", fmt::format(fmt::runtime(failureLine), st.error().message()));
  });
}

// ---- Contract reads ----------------------------------------------------------------------

Result<bool> DomainRegistry::CheckOnChainAvailability(std::string_view name) const {
  return reader_.CheckOnChainAvailability(name);
}

Result<bool> DomainRegistry::VerifyDomainOwnership(std::string_view name, std::string_view peerID) const {
  return reader_.VerifyDomainOwnership(name, peerID);
}

// ---- Construction ------------------------------------------------------------------------

Result<std::shared_ptr<DomainRegistry>> NewDomainRegistry(const Context& ctx, const SystemSettings& settings,
                                                          const std::string& dataDir, bool isBootnode,
                                                          const std::string&,
                                                          DomainRegistry::ChangeCallback onDomainChange,
                                                          std::shared_ptr<TaskGroup> tasks) {
  if (settings.registryContract.empty()) return fail("registry contract address is not configured");
  auto client = chain::RpcClient::dial(settings.chainRPC);
  if (!client) return wrapped(client, "failed to connect to blockchain");
  DomainRegistry::Options o;
  o.dataDir = dataDir;
  o.isBootnode = isBootnode;
  o.onDomainChange = std::move(onDomainChange);
  o.client = std::move(*client);
  o.contract = chain::address_from_text_lenient(settings.registryContract);
  o.tasks = std::move(tasks);
  return std::make_shared<DomainRegistry>(ctx, std::move(o));
}

}  // namespace quorvane::node
