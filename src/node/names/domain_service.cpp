// The domain service of a domain-capable bootnode: registrations and deletions for the
// requesting peer, written to the registry contract when the bootnode has a writer, one
// operation per name at a time.
#include "chain/domain_names.h"
#include "chain/wallet.h"
#include "node/base/bootnode_activity.h"
#include "node/base/bootnode_pool.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

// The name a request means: a trailing ".tovr" is stripped, then one appended, so the
// label and the whole name give the same name.
std::string serviceName(std::string_view domain) {
  return chain::registeredDomainLabel(domain) + std::string(chain::kDomainSuffix);
}

std::string responseLine(bool success, const std::string& peerID,
                         const std::optional<std::unordered_map<std::string, std::string>>& domains,
                         const std::string& error) {
  json::Record r;
  r["Success"] = success;
  r["PeerID"] = peerID;
  if (domains) {
    r["Domains"] = json::Record::object();
    for (const auto& [name, owner] : std::map<std::string, std::string>(domains->begin(), domains->end()))
      r["Domains"][name] = owner;
  } else {
    r["Domains"] = nullptr;
  }
  r["Error"] = error;
  return jsonLine(r);
}

std::string decodeErrorLine(const std::string& error) {
  log::line("[BOOTNODE] Failed to decode request: {}", error);
  json::Json r = {{"Error", error}, {"Success", false}};
  return jsonLine(r);
}

// Holds the per-name guard and the bootnode's activity record for one operation.
class OperationClaim {
 public:
  OperationClaim(std::string self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  bool claim(const char* action) {
    if (!TryStartDomainRegistration(name_)) return false;
    held_ = true;
    SetBootnodeActivity(self_, action, name_);
    return true;
  }
  ~OperationClaim() {
    if (!held_) return;
    ClearBootnodeActivity(self_);
    FinishDomainRegistration(name_);
  }
  OperationClaim(const OperationClaim&) = delete;
  OperationClaim& operator=(const OperationClaim&) = delete;

 private:
  std::string self_;
  std::string name_;
  bool held_ = false;
};

}  // namespace

std::optional<std::string> Node::handleDomainStream(p2p::JsonRequest req) {
  log::line("[BOOTNODE] handleDomainStream called");
  if (!req.message) return decodeErrorLine(req.message.error().message());
  auto doc = json::parse(*req.message);
  if (!doc) return decodeErrorLine(doc.error().message());
  MessageFields f(*doc, "node.DomainRequest");
  const std::string op = f.text("Op");
  const std::string domain = f.text("Domain");
  const std::string claimedPeer = f.text("PeerID");
  const std::string ethAddr = f.text("EthAddress");
  if (!f.ok()) return decodeErrorLine(f.error()->message());
  log::line("[BOOTNODE] Received op={} domain={} peer={} ethAddr={}", log::sanitize(op), log::sanitize(domain),
            log::sanitize(claimedPeer), log::sanitize(ethAddr));
  // The requester is the stream's authenticated peer; the request's own "PeerID" is only
  // printed.
  const std::string requester = req.peer.to_base58();
  const std::string self = PeerID();

  if (bootnodePool && !domain.empty()) {
    const p2p::PeerId assigned = bootnodePool->GetAssignedBootnode(domain);
    if (!assigned.empty() && assigned.to_base58() != self && isDomainWriteOp(op)) {
      log::line("[BOOTNODE POOL] Rejecting {} for domain {} — assigned bootnode is {}, not us", log::sanitize(op),
                log::sanitize(domain), assigned.to_base58());
      return responseLine(false, "", std::nullopt,
                          fmt::format("wrong bootnode: domain {} is assigned to {}", domain,
                                      assigned.to_base58().substr(0, 16)));
    }
    if (assigned.to_base58() == self)
      log::line("[BOOTNODE POOL] This node is correctly assigned for domain {}", log::sanitize(domain));
  }

  std::string answer;
  if (op == "list") {
    answer = responseLine(true, "", ListDomains(), "");
  } else if (op == "resolve") {
    auto peer = ResolveDomain(domain);
    answer = peer ? responseLine(true, *peer, std::nullopt, "") : responseLine(false, "", std::nullopt, peer.error().message());
  } else if (isDomainWriteOp(op)) {
    Status st;
    if (op == "register") {
      st = RegisterDomainForPeerWithEthAddr(domain, requester, ethAddr);
    } else if (op == "delete") {
      st = deleteDomainForPeerInternal(domain, requester, false);
    } else if (IsAdminOrSubAdmin(requester)) {
      st = deleteDomainForPeerInternal(domain, "", true);
    } else {
      st = fail("not authorized");
    }
    answer = responseLine(st.has_value(), "", std::nullopt, st ? std::string() : st.error().message());
  } else {
    answer = responseLine(false, "", std::nullopt, "unknown op");
  }
  log::line("[BOOTNODE] Responded to domain op");
  return answer;
}

std::optional<std::string> Node::handleDomainSync(p2p::JsonRequest) {
  log::line("[BOOTNODE] handleDomainSync called");
  std::map<std::string, std::string> served;
  if (blockchain) {
    served = blockchain->GetDomains();
    log::line("[BOOTNODE] Serving {} domains from blockchain", served.size());
  } else {
    std::shared_lock lock(domainMu);
    served.insert(domains.begin(), domains.end());
    log::line("[BOOTNODE] Serving {} domains from local storage", served.size());
  }
  json::Record r;
  r["success"] = true;
  r["domains"] = json::Record::object();
  for (const auto& [name, owner] : served) r["domains"][name] = owner;
  r["error"] = "";
  return jsonLine(r);
}

Status Node::RegisterDomainForPeerWithEthAddr(const std::string& domain, const std::string& requester,
                                              const std::string& ethAddr) {
  const std::string name = serviceName(domain);
  if (!isValidDomainFormat(name)) return fail("invalid domain format: {}", name);
  const std::string self = PeerID();
  OperationClaim claim(self, name);
  if (isBootnode && !claim.claim("register"))
    return fail("domain {} registration already in progress on this bootnode", name);

  // The requester keeps one name: its older ones leave this bootnode's maps, but only
  // once the new registration has succeeded (the contract keeps them either way).
  auto dropOlderNames = [&] {
    std::vector<std::string> older;
    {
      std::unique_lock lock(domainMu);
      for (auto it = domains.begin(); it != domains.end();) {
        if (it->first != name && it->second == requester) {
          log::line("[BOOTNODE] Cleaning up old domain {} for peer {} (registering new: {})", log::sanitize(it->first),
                    log::short_id_dots(requester), log::sanitize(name));
          older.push_back(it->first);
          it = domains.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (domainRegistry) {
      for (const auto& [n, rec] : domainRegistry->GetAllDomains())
        if (n != name && rec.PeerID == requester) older.push_back(n);
      for (const auto& n : older) domainRegistry->RemoveLocalDomain(n);
    }
  };

  if (blockchain) {
    log::line("[BOOTNODE] Checking domain availability on blockchain: {}", log::sanitize(name));
    auto available = blockchain->IsDomainAvailable(ctx, name);
    if (!available) return wrapped(available, "failed to check domain availability");
    if (!*available) return fail("domain already registered on blockchain: {}", name);
    log::line("[BOOTNODE] Registering domain {} for peer {} (eth: {}) on blockchain...", log::sanitize(name),
              log::sanitize(requester), log::sanitize(ethAddr));
    if (auto st = blockchain->RegisterDomain(ctx, name, ethAddr, requester); !st)
      return wrapped(st, "blockchain registration failed");
    log::line("[BOOTNODE] Domain {} registered successfully on blockchain", log::sanitize(name));
    dropOlderNames();
    if (domainRegistry) {
      domainRegistry->AddLocalDomain(name, requester, ethAddr, 0);
    } else {
      std::unique_lock lock(domainMu);
      domains[name] = requester;
      saveDomainsToDisk();
    }
  } else {
    {
      std::unique_lock lock(domainMu);
      if (domains.contains(name)) return fail("domain already registered: {}", name);
    }
    dropOlderNames();
    std::unique_lock lock(domainMu);
    if (domains.contains(name)) return fail("domain already registered: {}", name);
    domains[name] = requester;
    saveDomainsToDisk();
  }

  if (isBootnode && tasks) {
    (void)tasks->spawn("domain-broadcast", [this, requester](const Context&) { broadcastDomainsNow(requester); });
    if (auto id = p2p::PeerId::parse(requester); id && host->connectedness(*id) != p2p::Connectedness::NotConnected) {
      log::line("[DOMAIN REGISTRATION] Peer {} is online, gossiping status immediately", log::short_id_dots(requester));
      (void)tasks->spawn("domain-peer-status", [this, requester](const Context&) { gossipPeerStatus(requester, true); });
    }
  }
  return ok();
}

Status Node::deleteDomainForPeerInternal(const std::string& domain, const std::string& requester, bool adminMode) {
  const std::string name = serviceName(domain);
  OperationClaim claim(PeerID(), name);
  if (isBootnode && !claim.claim("delete"))
    return fail("domain {} operation already in progress on this bootnode", name);

  // Ownership as lookups see it: the mirror first (a restarted bootnode's fetch fills
  // only the mirror), then the legacy map.
  std::string owner;
  if (domainRegistry) {
    if (auto rec = domainRegistry->Peek(name)) owner = rec->PeerID;
  }
  if (owner.empty()) {
    std::shared_lock lock(domainMu);
    if (auto it = domains.find(name); it != domains.end()) owner = it->second;
  }
  if (owner.empty()) return fail("cannot delete: not found");
  if (!adminMode && owner != requester) return fail("cannot delete: not owner or not found");

  if (blockchain) {
    log::line("[BOOTNODE] Removing domain {} from blockchain...", log::sanitize(name));
    if (auto st = blockchain->RemoveDomain(ctx, name); !st) return wrapped(st, "blockchain removal failed");
    log::line("[BOOTNODE] Domain {} removed successfully from blockchain", log::sanitize(name));
  }
  {
    std::unique_lock lock(domainMu);
    domains.erase(name);
    saveDomainsToDisk();
  }
  if (domainRegistry) domainRegistry->RemoveLocalDomain(name);
  if (isBootnode && tasks) {
    const std::string priority = adminMode ? owner : requester;
    (void)tasks->spawn("domain-broadcast", [this, priority](const Context&) { broadcastDomainsNow(priority); });
  }
  return ok();
}

Status Node::RegisterDomainForPeer(const std::string& label, const std::string& peerId) {
  const std::string name = normalizeDomainName(label);
  if (!isValidDomainFormat(name)) return fail("invalid domain format: {}", name);
  std::unique_lock lock(domainMu);
  if (domains.contains(name)) return fail("domain already registered: {}", name);
  for (const auto& [owned, owner] : domains) {
    if (owner == peerId)
      return fail("peer already has domain registered: {} (delete it first with 'deldomain {}')", owned,
                  chain::registeredDomainLabel(owned));
  }
  domains[name] = peerId;
  saveDomainsToDisk();
  return ok();
}

Status Node::DeleteDomainForPeer(const std::string& domain, const std::string& peerId) {
  return deleteDomainForPeerInternal(domain, peerId, false);
}

Status Node::DeleteDomainAsAdmin(const std::string& domain) { return deleteDomainForPeerInternal(domain, "", true); }

}  // namespace quorvane::node
