// Domain gossip: bootnodes push their name list with the wallet addresses they know to
// every connected peer; receivers reconcile both name copies with it.
#include <set>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kDomainGossipPeriod = 10s;
constexpr auto kStartupPushDelay = 5s;

bool isPlaceholderName(std::string_view name) {
  return name.starts_with("pending_") || name.starts_with("unknown_");
}

// Which of one peer's names a push carries: the newest registration. A record without a
// timestamp has not been seen on the chain yet, so it is the newest of all; equal
// timestamps go to the smaller name in byte order. Every push so picks the same name.
bool newerRecord(const DomainRecord& a, const DomainRecord& b) {
  const bool aPending = a.Timestamp == 0;
  const bool bPending = b.Timestamp == 0;
  if (aPending != bPending) return aPending;
  if (a.Timestamp != b.Timestamp) return a.Timestamp > b.Timestamp;
  return a.Name < b.Name;
}

}  // namespace

std::map<std::string, std::string> pushedDomainList(const std::map<std::string, DomainRecord>& records) {
  std::map<std::string, const DomainRecord*> byPeer;
  for (const auto& [name, rec] : records) {
    if (isPlaceholderName(name) || rec.PeerID.starts_with("hash:")) continue;
    auto [it, inserted] = byPeer.emplace(rec.PeerID, &rec);
    if (inserted) continue;
    const DomainRecord* keep = newerRecord(rec, *it->second) ? &rec : it->second;
    const DomainRecord* drop = keep == &rec ? it->second : &rec;
    log::line("[DOMAIN GOSSIP] Dedup: peer {} had multiple domains ({}, {}), keeping {}", log::short_id_dots(rec.PeerID),
              log::sanitize(drop->Name), log::sanitize(keep->Name), log::sanitize(keep->Name));
    it->second = keep;
  }
  std::map<std::string, std::string> out;
  for (const auto& [peer, rec] : byPeer) out.emplace(rec->Name, peer);
  return out;
}

void Node::broadcastDomainsNow(const std::string& priority) {
  if (!isBootnode || !host) return;
  std::map<std::string, std::string> list;
  std::map<std::string, DomainRecord> records;
  if (domainRegistry) {
    records = domainRegistry->GetAllDomains();
    list = pushedDomainList(records);
    int cleaned = 0;
    std::unique_lock lock(domainMu);
    for (auto it = domains.begin(); it != domains.end();) {
      if (!isPlaceholderName(it->first) && !list.contains(it->first)) {
        it = domains.erase(it);
        ++cleaned;
      } else {
        ++it;
      }
    }
    if (cleaned > 0) {
      saveDomainsToDisk();
      log::line("[DOMAIN GOSSIP] Cleaned {} stale domains from legacy map", cleaned);
    }
  } else {
    // Without a registry the legacy map is all this bootnode knows: push it as it is.
    std::map<std::string, DomainRecord> legacy;
    {
      std::shared_lock lock(domainMu);
      for (const auto& [name, owner] : domains) legacy.emplace(name, DomainRecord{name, "", owner, 0});
    }
    list = pushedDomainList(legacy);
  }

  json::Json wallets = json::Json::object();
  {
    std::shared_lock lock(knownPeersMu);
    for (const auto& [peer, addr] : peerWallets)
      if (!addr.empty()) wallets[peer] = addr;
  }
  for (const auto& [name, rec] : records)
    if (!rec.EVMAddress.empty() && !rec.PeerID.empty()) wallets[rec.PeerID] = rec.EVMAddress;
  json::Json names = json::Json::object();
  for (const auto& [name, owner] : list) names[name] = owner;
  auto line = std::make_shared<const std::string>(jsonLine(json::Json{{"domains", names}, {"evm_addresses", wallets}}));

  const std::string self = PeerID();
  std::size_t targets = 0;
  for (const auto& peer : host->peers()) {
    if (peer.to_base58() == self) continue;
    ++targets;
    if (peer.to_base58() == priority) {
      (void)pushLine(*this, peer, proto::kDomainGossip, *line, kPushOpenTimeout);
    } else if (tasks) {
      (void)tasks->spawn("domain-gossip-send", [this, peer, line](const Context&) {
        (void)pushLine(*this, peer, proto::kDomainGossip, *line, kPushOpenTimeout);
      });
    }
  }
  if (targets > 0) {
    log::line("[DOMAIN GOSSIP] Immediate broadcast: {} domains to {} peers (priority: {})", list.size(), targets,
              log::short_id_dots(priority));
  }
}

void Node::periodicDomainGossip(const Context& ctx) {
  while (ctx.sleep_for(kDomainGossipPeriod)) broadcastDomainsNow("");
}

void Node::startStartupDomainPush() {
  if (!tasks) return;
  (void)tasks->spawn("domain-startup-push", [this](const Context& ctx) {
    if (!ctx.sleep_for(kStartupPushDelay)) return;
    log::line("[DOMAIN REGISTRY] Bootnode startup: gossiping reconciled domain list to all peers");
    broadcastDomainsNow("");
  });
}

std::optional<std::string> Node::handleDomainGossip(p2p::JsonRequest req) {
  const std::string sender = req.peer.to_base58();
  if (!isStartupBootnode(*this, sender)) {
    log::line("[DOMAIN GOSSIP] REJECTED - sender {} is not a bootnode", log::short_id_dots(sender));
    return std::nullopt;
  }
  if (!req.message) {
    log::line("[DOMAIN GOSSIP] Failed to decode: {}", req.message.error());
    return std::nullopt;
  }
  auto doc = json::parse(*req.message);
  if (!doc) {
    log::line("[DOMAIN GOSSIP] Failed to decode: {}", doc.error());
    return std::nullopt;
  }
  MessageFields f(*doc, "node.DomainGossip");
  const auto received = f.textMap("domains");
  const auto wallets = f.textMap("evm_addresses");
  if (!f.ok()) {
    log::line("[DOMAIN GOSSIP] Failed to decode: {}", *f.error());
    return std::nullopt;
  }
  log::line("[DOMAIN GOSSIP] Received {} domains and {} EVM addresses from bootnode {}", received.size(),
            wallets.size(), log::short_id_dots(sender));

  const std::string self = PeerID();
  std::string mine;
  bool released = false;
  {
    std::shared_lock lock(domainMu);
    mine = myDomain;
    released = domainDeleted;
  }
  // An entry that neither copy takes over: a placeholder, an unresolved owner, the own
  // name (the list cannot change it) or a name this node gave up.
  auto ignored = [&](const std::string& name, const std::string& owner) {
    return isPlaceholderName(name) || owner.starts_with("hash:") || name == mine || (released && owner == self);
  };

  int added = 0;
  int removed = 0;
  int skipped = 0;
  {
    std::unique_lock lock(domainMu);
    if (!received.empty()) {
      for (auto it = domains.begin(); it != domains.end();) {
        if (it->first != mine && !isPlaceholderName(it->first) && !received.contains(it->first)) {
          log::line("[DOMAIN GOSSIP] Removed stale domain: {}", log::sanitize(it->first));
          it = domains.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
    }
    for (const auto& [name, owner] : received) {
      if (!isValidDomainFormat(name)) {
        log::line("[DOMAIN GOSSIP] Rejected invalid domain format: {}", log::sanitize(name));
        ++skipped;
      } else if (isPlaceholderName(name) || owner.starts_with("hash:")) {
        ++skipped;
      } else if (name == mine) {
      } else if (released && owner == self) {
        log::line("[DOMAIN GOSSIP] Skipped stale domain {} for our peer ID (domain was deleted)", log::sanitize(name));
        ++skipped;
      } else {
        domains[name] = owner;
        ++added;
      }
    }
    if (!mine.empty()) domains[mine] = self;
    saveDomainsToDisk();
  }

  if (domainRegistry) {
    if (!received.empty()) {
      for (const auto& [name, rec] : domainRegistry->GetAllDomains())
        if (name != mine && !isPlaceholderName(name) && !received.contains(name)) domainRegistry->RemoveLocalDomain(name);
    }
    for (const auto& [name, owner] : received)
      if (!ignored(name, owner)) domainRegistry->AddLocalDomain(name, owner, "", 0);
  }

  if (!wallets.empty()) {
    {
      std::unique_lock lock(knownPeersMu);
      for (const auto& [peer, addr] : wallets)
        if (!addr.empty()) peerWallets[peer] = addr;
    }
    log::line("[DOMAIN GOSSIP] Stored {} EVM addresses", wallets.size());
  }
  log::line("[DOMAIN GOSSIP] Synced domains: added/updated {}, removed {} stale, skipped {} corrupted", added, removed,
            skipped);
  return std::nullopt;
}

}  // namespace quorvane::node
