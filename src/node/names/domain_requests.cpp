// The client side of domain requests: which bootnode is asked, one exchange, the own-name
// bookkeeping after the node's own register or delete, and the local register and delete
// of a bootnode that is itself the assigned one.
#include "node/base/bootnode_pool.h"
#include "chain/domain_names.h"
#include "chain/wallet.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDomainProtocol = "/quorvane/domain/1.0.0";
constexpr auto kBootstrapAddrTTL = std::chrono::hours(24);
constexpr auto kReadReplyTimeout = 30s;

// The whole name of a request's text: ".tovr" appended unless it already ends in it.
std::string ownName(std::string_view domain) { return normalizeDomainName(domain); }

Result<DomainReply> decodeReply(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  MessageFields f(*doc, "node.DomainResponse");
  const bool success = f.flag("Success");
  DomainReply reply;
  reply.PeerID = f.text("PeerID");
  const bool hasDomains = doc->is_object() && doc->contains("Domains") && !(*doc)["Domains"].is_null();
  auto domains = f.textMap("Domains");
  const std::string error = f.text("Error");
  if (!f.ok()) return fail(*f.error());
  if (!success) return fail("{}", error);
  if (hasDomains) reply.Domains = std::move(domains);
  return reply;
}

}  // namespace

// ---- Own-name bookkeeping ------------------------------------------------------------------

namespace {

void recordOwnDomain(Node& n, const std::string& name) {
  const std::string self = n.PeerID();
  if (n.domainRegistry) {
    n.domainRegistry->AddLocalDomain(name, self, n.wallet ? n.wallet->address : "", 0);
    log::line("[DOMAIN] Stored local hash mapping for {} to resolve blockchain event", log::sanitize(name));
  }
  {
    std::unique_lock lock(n.domainMu);
    n.myDomain = name;
    n.domainDeleted = false;
    n.domains[name] = self;
    n.saveDomainsToDisk();
  }
  (void)chain::saveMyDomainToDisk(n.dataDir, name, self);
  (void)chain::clearDomainDeletedFlag(n.dataDir);
  log::line("[DOMAIN] Registered domain {} for this node", log::sanitize(name));
}

void releaseOwnDomain(Node& n, const std::string& name) {
  if (n.domainRegistry) {
    n.domainRegistry->RemoveLocalDomain(name);
    log::line("[DOMAIN] Removed domain {} from local domain registry", log::sanitize(name));
  }
  bool wasOwn = false;
  {
    std::unique_lock lock(n.domainMu);
    if (n.myDomain == name) {
      n.myDomain.clear();
      n.domainDeleted = true;
      wasOwn = true;
    }
    n.domains.erase(name);
    n.saveDomainsToDisk();
  }
  // Another of the node's names (an older one) leaves the own name and its files alone.
  if (wasOwn) {
    if (auto st = chain::deleteMyDomainFromDisk(n.dataDir); !st) {
      log::line("[ERROR] Failed to delete mydomain.json: {}", st.error());
    } else {
      log::line("[DOMAIN] Deleted mydomain.json after successful domain deletion");
    }
    if (auto st = chain::setDomainDeletedFlag(n.dataDir); !st)
      log::line("[NODE] Failed to write domain_deleted flag: {}", st.error());
  }
  n.updateAndGossipOwnPeerInfo(n.MyDomain());
  log::line("[DOMAIN] Deleted domain {} for this node", log::sanitize(name));
}

}  // namespace

// ---- Requests ------------------------------------------------------------------------------

Result<DomainReply> Node::SendDomainRequest(const Context& ctx, const std::string& op, const std::string& domain) {
  if (!bootnodePool) return fail("no domain-capable bootnodes available (requires /d flag in DNS)");
  const p2p::PeerId chosen = bootnodePool->GetAvailableBootnodeForDomain(domain);
  if (chosen.empty()) return fail("no domain-capable bootnodes available (requires /d flag in DNS)");
  log::line("[BOOTNODE POOL] Selected domain-capable bootnode for {}: {}", log::sanitize(domain), chosen.to_base58());

  if (isBootnode && chosen.to_base58() == PeerID()) {
    log::line("[BOOTNODE POOL] This node is the assigned bootnode, processing locally");
    if (op == "list") {
      auto all = ListDomains();
      return DomainReply{std::map<std::string, std::string>(all.begin(), all.end()), ""};
    }
    if (op == "resolve") {
      auto peer = ResolveDomain(domain);
      if (!peer) return fail(peer.error());
      return DomainReply{std::nullopt, *peer};
    }
    // With a contract writer the own name goes through the service like anyone's: the
    // guard, the name rule and the contract. Without one only the legacy map holds it.
    if (op == "register") {
      if (!blockchain) {
        if (auto st = RegisterDomain(domain); !st) return fail(st.error());
        return DomainReply{};
      }
      if (auto st = RegisterDomainForPeerWithEthAddr(domain, PeerID(), wallet ? wallet->address : ""); !st)
        return fail(st.error());
      recordOwnDomain(*this, ownName(chain::registeredDomainLabel(domain)));
      return DomainReply{};
    }
    if (op == "delete") {
      if (!blockchain) {
        if (auto st = DeleteDomain(domain); !st) return fail(st.error());
        return DomainReply{};
      }
      if (auto st = deleteDomainForPeerInternal(domain, PeerID(), false); !st) return fail(st.error());
      releaseOwnDomain(*this, ownName(chain::registeredDomainLabel(domain)));
      return DomainReply{};
    }
    if (op == "admin-delete") {
      if (auto st = deleteDomainForPeerInternal(domain, "", true); !st) return fail(st.error());
      return DomainReply{};
    }
    return fail("unknown op");
  }

  DomainRing ring;
  ring.first = chosen.to_base58();
  ring.size = std::max(1, bootnodePool->DomainCapableSize());
  ring.next = [this](const std::string& current) -> std::string {
    auto id = p2p::PeerId::parse(current);
    if (!id) return {};
    auto next = bootnodePool->GetNextDomainCapableBootnode(*id);
    return next.empty() ? std::string() : next.to_base58();
  };
  return runDomainRequest(
      ctx, op, domain, ring,
      [&](const std::string& bootnode) { return sendDomainRequestToBootnode(ctx, bootnode, op, domain); },
      [](const Context& c, std::chrono::milliseconds d) { return c.sleep_for(d); });
}

Result<DomainReply> Node::sendDomainRequestToBootnode(const Context& ctx, const std::string& bootnode,
                                                      const std::string& op, const std::string& domain) {
  auto peer = p2p::PeerId::parse(bootnode);
  if (!peer) return fail(peer.error().wrap("failed to open stream"));
  for (const auto& text : Bootstrap) {
    auto addr = p2p::Multiaddr::parse(text);
    if (!addr) continue;
    auto id = addr->peer_id();
    if (!id || *id != *peer) continue;
    (void)host->add_addrs(*id, {addr->without_peer()},
                          std::chrono::duration_cast<std::chrono::milliseconds>(kBootstrapAddrTTL));
    if (auto st = host->connect(ctx, *id, {addr->without_peer()}); !st)
      log::line("[BOOTNODE POOL] Failed to connect to bootnode {}: {}", bootnode, st.error());
    break;
  }

  json::Record request;
  request["Op"] = op;
  request["Domain"] = domain;
  request["PeerID"] = PeerID();
  request["EthAddress"] = wallet ? wallet->address : "";
  // A write's answer comes after the contract write and its receipt, so it waits as long
  // as the caller allows; a read is answered at once.
  const Context exchangeCtx = isDomainWriteOp(op) ? ctx : ctx.with_timeout(kReadReplyTimeout);
  auto answer = host->request(exchangeCtx, *peer, {kDomainProtocol}, jsonLine(request));
  if (!answer) {
    if (answer.error().stage == p2p::SendError::Stage::Open)
      return fail(answer.error().error.wrap("failed to open stream"));
    return fail(answer.error().error);
  }
  auto reply = decodeReply(*answer);
  if (!reply) return reply;
  if (op == "register") recordOwnDomain(*this, ownName(domain));
  if (op == "delete") releaseOwnDomain(*this, ownName(domain));
  return reply;
}

Status Node::AdminUnregisterDomain(const Context& ctx, std::string_view domain) {
  auto r = SendDomainRequest(ctx, "admin-delete", chain::registeredDomainLabel(domain));
  if (!r) return fail(r.error());
  return ok();
}

// ---- Local register and delete (a bootnode without a contract writer) --------------------

Status Node::RegisterDomain(std::string_view label) {
  const std::string name = std::string(label) + std::string(chain::kDomainSuffix);
  if (!isValidDomainFormat(name)) return fail("invalid domain format: {}", name);
  const std::string self = PeerID();
  {
    std::unique_lock lock(domainMu);
    if (domains.contains(name)) return fail("domain already registered: {}", name);
    domains[name] = self;
    myDomain = name;
    domainDeleted = false;
    saveDomainsToDisk();
  }
  (void)chain::saveMyDomainToDisk(dataDir, name, self);
  (void)chain::clearDomainDeletedFlag(dataDir);
  updateAndGossipOwnPeerInfo(name);
  return ok();
}

Status Node::DeleteDomain(std::string_view label) {
  const std::string name = std::string(label) + std::string(chain::kDomainSuffix);
  bool wasOwn = false;
  {
    std::unique_lock lock(domainMu);
    auto it = domains.find(name);
    if (it == domains.end() || it->second != PeerID()) return fail("cannot delete: not owner or not found");
    domains.erase(it);
    if (myDomain == name) {
      myDomain.clear();
      domainDeleted = true;
      wasOwn = true;
    }
    saveDomainsToDisk();
  }
  if (wasOwn) releaseOwnDomainFiles();
  updateAndGossipOwnPeerInfo(MyDomain());
  return ok();
}

// ---- Lookups ---------------------------------------------------------------------------------

std::map<std::string, std::map<std::string, std::string>> Node::ListDomainsWithWallets() const {
  std::unordered_map<std::string, std::string> wallets;
  {
    std::shared_lock lock(knownPeersMu);
    wallets = peerWallets;
  }
  auto walletOf = [&](const std::string& peer) {
    auto it = wallets.find(peer);
    return it == wallets.end() ? std::string() : it->second;
  };
  std::map<std::string, std::map<std::string, std::string>> out;
  if (domainRegistry) {
    for (const auto& [name, rec] : domainRegistry->GetAllDomains()) {
      out[name] = {{"peerId", rec.PeerID},
                   {"evmAddress", rec.EVMAddress.empty() ? walletOf(rec.PeerID) : rec.EVMAddress},
                   {"timestamp", std::to_string(rec.Timestamp)}};
    }
    return out;
  }
  std::shared_lock lock(domainMu);
  for (const auto& [name, owner] : domains) out[name] = {{"peerId", owner}, {"evmAddress", walletOf(owner)}};
  return out;
}

}  // namespace quorvane::node
