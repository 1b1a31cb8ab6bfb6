// The registry mirror's synchronisation with the contract: the start-up fetch, the
// event poller, the event handlers and the bootnodes' start-up reconciliation.
#include <algorithm>
#include <set>

#include "chain/keccak.h"
#include "node/names/domain_registry.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

bool isPlaceholderName(std::string_view name) {
  return name.starts_with("pending_") || name.starts_with("unknown_");
}

std::string hashPrefix(const chain::Hash32& h) { return chain::to_hex(chain::ByteView(h.data(), 8)); }

const chain::Hash32& registeredTopic() {
  static const chain::Hash32 t = chain::registryContract().event("DomainRegistered")->topic;
  return t;
}
const chain::Hash32& removedTopic() {
  static const chain::Hash32 t = chain::registryContract().event("DomainRemoved")->topic;
  return t;
}

struct EventLog {
  std::uint64_t blockNumber = 0;
  chain::Log log;
  bool isRegistered = false;
};

}  // namespace

Status DomainRegistry::Start() {
  log::line("[DOMAIN REGISTRY] Starting blockchain sync for ALL nodes...");
  if (auto st = syncHistoricalEvents(); !st) return wrapped(st, "failed to sync historical events");
  spawn("domain-registry-listen", [this](const Context&) { listenForNewEvents(); });
  spawn("domain-registry-poll", [this](const Context& ctx) { periodicSync(ctx); });
  return ok();
}

void DomainRegistry::Stop() {
  log::line("[DOMAIN REGISTRY] Stopping...");
  ctx_.cancel();
  opts_.client->close();
}

Status DomainRegistry::syncHistoricalEvents() {
  auto head = opts_.client->block_number(ctx_);
  if (!head) return wrapped(head, "failed to get current block");
  log::line("[DOMAIN REGISTRY] Current block: {}", *head);
  if (opts_.isBootnode) {
    log::line("[DOMAIN REGISTRY] Bootnode mode - ALWAYS fetching from blockchain contract...");
  } else {
    std::size_t count = 0;
    bool allStamped = false;
    {
      std::shared_lock lock(mu_);
      count = domains_.size();
      allStamped = count > 0 && std::all_of(domains_.begin(), domains_.end(),
                                            [](const auto& kv) { return kv.second->Timestamp != 0; });
    }
    if (allStamped) {
      log::line("[DOMAIN REGISTRY] Using cached domains ({} found, all with timestamps). Skipping blockchain query.",
                count);
      std::unique_lock lock(mu_);
      lastProcessedBlock_ = *head;
      return ok();
    }
    log::line("[DOMAIN REGISTRY] No cached timestamps found. Fetching from blockchain...");
  }
  if (auto st = fetchAllDomainsFromContract(); !st) return wrapped(st, "failed to fetch domains from contract");
  std::size_t count = 0;
  {
    std::unique_lock lock(mu_);
    lastProcessedBlock_ = *head;
    count = domains_.size();
  }
  log::line("[DOMAIN REGISTRY] Initial sync complete. Found {} domains.", count);
  return ok();
}

Status DomainRegistry::fetchAllDomainsFromContract() {
  log::line("[DOMAIN REGISTRY] Fetching all domains from contract...");
  const auto& contract = chain::registryContract();
  auto data = contract.pack("getAllDomainNames", {});
  if (!data) return wrapped(data, "failed to pack getAllDomainNames");
  auto out = opts_.client->eth_call(ctx_, opts_.contract, *data);
  if (!out) return wrapped(out, "failed to call getAllDomainNames");
  auto values = contract.unpack("getAllDomainNames", *out);
  if (!values) return wrapped(values, "failed to unpack getAllDomainNames result");
  if (values->empty()) {
    log::line("[DOMAIN REGISTRY] No domains returned from contract");
    return ok();
  }
  if (!(*values)[0].is_list()) return fail("unexpected result type from getAllDomainNames");
  const auto& names = (*values)[0].as_list();
  log::line("[DOMAIN REGISTRY] Found {} domains in contract", names.size());

  // Every name's record is read before the cache is touched, so readers of the cache
  // never wait on the chain.
  std::vector<DomainRecord> fetched;
  for (const auto& v : names) {
    if (!v.is_string()) continue;
    const std::string& name = v.as_string();
    const std::string shown = log::sanitize(name);
    if (!isValidDomainFormat(name)) {
      log::line("[DOMAIN REGISTRY] Skipping invalid domain format from contract: {}", shown);
      continue;
    }
    auto call = contract.pack("getDomainInfo", {chain::abi::Value::string(name)});
    if (!call) {
      log::line("[DOMAIN REGISTRY] Failed to pack getDomainInfo for {}: {}", shown, call.error());
      continue;
    }
    auto raw = opts_.client->eth_call(ctx_, opts_.contract, *call);
    if (!raw) {
      log::line("[DOMAIN REGISTRY] Failed to call getDomainInfo for {}: {}", shown, raw.error());
      continue;
    }
    auto info = contract.unpack("getDomainInfo", *raw);
    if (!info) {
      log::line("[DOMAIN REGISTRY] Failed to unpack getDomainInfo for {}: {}", shown, info.error());
      continue;
    }
    if (info->size() < 3) {
      log::line("[DOMAIN REGISTRY] Incomplete data for {}", shown);
      continue;
    }
    if (!(*info)[2].as_bool()) continue;
    DomainRecord r{name, "", (*info)[0].is_string() ? (*info)[0].as_string() : "", (*info)[1].as_uint().low64()};
    log::line("[DOMAIN REGISTRY] Fetched: {} -> {} (timestamp: {})", shown, log::sanitize(r.PeerID), r.Timestamp);
    fetched.push_back(std::move(r));
  }
  std::size_t count = 0;
  {
    std::unique_lock lock(mu_);
    for (auto& r : fetched) {
      if (!r.PeerID.empty()) peerIDToDomain_[r.PeerID] = r.Name;
      std::string key = r.Name;
      domains_[key] = std::make_shared<const DomainRecord>(std::move(r));
    }
    count = domains_.size();
  }
  log::line("[DOMAIN REGISTRY] Successfully fetched {} domains from contract", count);
  if (auto st = saveDomainsToDisk(); !st) {
    log::line("[DOMAIN REGISTRY] Failed to save domains to disk: {}", st.error());
  } else {
    log::line("[DOMAIN REGISTRY] Saved fetched domains to disk");
  }
  return ok();
}

Status DomainRegistry::processEventsInRange(std::uint64_t from, std::uint64_t to) {
  auto query = [&](const chain::Hash32& topic) {
    chain::LogFilter f;
    f.from_block = from;
    f.to_block = to;
    f.address = opts_.contract;
    f.topics = {topic};
    return opts_.client->get_logs(ctx_, f);
  };
  auto registered = query(registeredTopic());
  if (!registered) return wrapped(registered, "failed to filter DomainRegistered logs");
  auto removed = query(removedTopic());
  if (!removed) return wrapped(removed, "failed to filter DomainRemoved logs");
  std::vector<EventLog> events;
  events.reserve(registered->size() + removed->size());
  for (auto& l : *registered) events.push_back({l.block_number, std::move(l), true});
  for (auto& l : *removed) events.push_back({l.block_number, std::move(l), false});
  // Chain order: by block, then by position in the block.
  std::stable_sort(events.begin(), events.end(), [](const EventLog& a, const EventLog& b) {
    if (a.blockNumber != b.blockNumber) return a.blockNumber < b.blockNumber;
    return a.log.log_index < b.log.log_index;
  });
  for (const auto& e : events) {
    if (e.isRegistered) {
      handleDomainRegisteredEvent(e.log);
    } else {
      handleDomainRemovedEvent(e.log);
    }
  }
  return ok();
}

void DomainRegistry::handleDomainRegisteredEvent(const chain::Log& log) {
  using chain::abi::Type;
  auto values = chain::abi::decode({Type::string(), Type::string(), Type::uint()}, log.data);
  if (!values) {
    log::line("[DOMAIN REGISTRY] Failed to unpack DomainRegistered event: {}", values.error());
    return;
  }
  if (values->size() < 3) {
    log::line("[DOMAIN REGISTRY] Invalid DomainRegistered event: expected 3 fields, got {}", values->size());
    return;
  }
  const std::string name = (*values)[0].as_string();
  const std::string peer = (*values)[1].as_string();
  const std::uint64_t ts = (*values)[2].as_uint().low64();
  log::line("[DOMAIN REGISTRY] DomainRegistered: {} -> {} (timestamp: {}, block: {})", log::sanitize(name),
            log::sanitize(peer), ts, log.block_number);
  if (!isValidDomainFormat(name)) {
    log::line("[DOMAIN REGISTRY] Rejecting invalid domain format from blockchain event: {}", log::sanitize(name));
    return;
  }
  auto rec = std::make_shared<const DomainRecord>(DomainRecord{name, "", peer, ts});
  {
    std::unique_lock lock(mu_);
    domains_[name] = rec;
    peerIDToDomain_[peer] = name;
    hashToPeerID_[chain::keccak256(peer)] = peer;
    domainNameHash_[chain::keccak256(name)] = name;
  }
  if (opts_.onDomainChange) opts_.onDomainChange(name, rec, true);
  saveInBackground("[DOMAIN REGISTRY] Failed to save domains to disk: {}");
}

void DomainRegistry::handleDomainRemovedEvent(const chain::Log& log) {
  if (log.topics.size() < 2) return;
  const chain::Hash32& hash = log.topics[1];
  std::string name;
  std::shared_ptr<const DomainRecord> removed;
  {
    std::unique_lock lock(mu_);
    for (auto it = domains_.begin(); it != domains_.end(); ++it) {
      if (chain::keccak256(it->first) != hash) continue;
      name = it->first;
      removed = it->second;
      domains_.erase(it);
      break;
    }
    if (removed && !removed->PeerID.empty() && !removed->PeerID.starts_with("hash:"))
      removeFromPeerIndexLocked(removed->PeerID, name);
  }
  if (removed) {
    log::line("[DOMAIN REGISTRY] DomainRemoved: {} (block {})", log::sanitize(name), log.block_number);
    if (opts_.onDomainChange) opts_.onDomainChange(name, removed, false);
  } else {
    log::line("[DOMAIN REGISTRY] DomainRemoved event but domain not found (hash: {}) (block {})", hashPrefix(hash),
              log.block_number);
  }
  saveInBackground("[DOMAIN REGISTRY] Failed to save domains to disk: {}");
}

void DomainRegistry::listenForNewEvents() {
  log::line("[DOMAIN REGISTRY] Listening for new blockchain events...");
  chain::LogFilter f;
  f.address = opts_.contract;
  // The endpoint is plain HTTP: it offers no subscriptions, and the poller does the work.
  if (auto st = opts_.client->subscribe_logs(ctx_, f); !st) {
    log::line("[DOMAIN REGISTRY] Failed to subscribe to logs (using polling): {}", st.error());
  }
}

void DomainRegistry::pollOnce() {
  auto head = opts_.client->block_number(ctx_);
  if (!head) return;
  const std::uint64_t last = lastProcessedBlock();
  if (*head <= last + 1) return;
  const std::uint64_t from = last + 1;
  const std::uint64_t to = std::min(*head, from + opts_.maxBlocksPerPoll - 1);
  if (auto st = processEventsInRange(from, to); !st) {
    log::line("[DOMAIN REGISTRY] Error syncing gap: {}", st.error());
    return;
  }
  std::unique_lock lock(mu_);
  lastProcessedBlock_ = std::max(lastProcessedBlock_, to);
}

void DomainRegistry::periodicSync(const Context& ctx) {
  while (ctx.sleep_for(opts_.syncInterval)) pollOnce();
}

Result<int> DomainRegistry::ReconcileWithContract() {
  log::line("[DOMAIN REGISTRY] Reconciling local cache with smart contract...");
  auto names = reader_.GetAllDomainNames();
  if (!names) return wrapped(names, "failed to fetch domains from contract");
  log::line("[DOMAIN REGISTRY] Contract has {} domains on-chain", names->size());
  const std::set<std::string, std::less<>> onChain(names->begin(), names->end());
  std::vector<std::string> removed;
  std::size_t remain = 0;
  {
    std::unique_lock lock(mu_);
    for (auto it = domains_.begin(); it != domains_.end();) {
      if (isPlaceholderName(it->first) || onChain.contains(it->first)) {
        ++it;
        continue;
      }
      if (!it->second->PeerID.empty()) removeFromPeerIndexLocked(it->second->PeerID, it->first);
      removed.push_back(it->first);
      it = domains_.erase(it);
    }
    remain = domains_.size();
  }
  for (const auto& n : removed)
    log::line("[DOMAIN REGISTRY] Reconcile: removed stale domain {} (not on-chain)", log::sanitize(n));
  if (!removed.empty()) {
    if (auto st = saveDomainsToDisk(); !st)
      log::line("[DOMAIN REGISTRY] Failed to save after reconciliation: {}", st.error());
  }
  log::line("[DOMAIN REGISTRY] Reconciliation complete: removed {} stale domains, {} remain", removed.size(), remain);
  return static_cast<int>(removed.size());
}

}  // namespace quorvane::node
