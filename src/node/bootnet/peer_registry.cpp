// The peer registry: bootnodes keep peer ID -> addresses of every peer that registered
// with them (memory only, never expired), and answer "register" and "list" on
// "/quorvane/peerreg/1.0.0"; ordinary nodes register and fetch.
//
// One request and one reply per stream, one JSON value each. The requester is the
// stream's authenticated remote peer: the request's own "peer" field is never trusted.

#include <mutex>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr auto kRegistryPeerTtl = std::chrono::hours(1);

// The client's exchange: the caller's deadline, bounded by the default exchange time so
// the start-up path (whose context has none) never waits forever on a silent bootnode.
Context exchangeContext(const Context& ctx) {
  return ctx.deadline() ? ctx : ctx.with_timeout(kDefaultExchangeTimeout);
}

// One registry exchange with the first bootnode: the request out, one value back, in one
// call. `sendFailure` names a failed write ("failed to send registration").
Result<json::Json> registryExchange(const Node& n, const Context& ctx, const json::Record& request,
                                    std::string_view sendFailure) {
  auto boot = n.GetFirstBootnode();
  if (!boot) return fail(boot.error().wrap("no bootnode available"));
  auto reply = n.host->request(ctx, *boot, {proto::kPeerRegistry}, jsonLine(request),
                               p2p::RequestOptions{.close_write = false});
  if (!reply) {
    const auto& e = reply.error();
    switch (e.stage) {
      case p2p::SendError::Stage::Open: return fail(e.error.wrap("failed to open peer registry stream"));
      case p2p::SendError::Stage::Write: return fail(e.error.wrap(sendFailure));
      case p2p::SendError::Stage::Read: return fail(e.error.wrap("failed to decode response"));
    }
  }
  auto value = json::parse(*reply);
  if (!value) return fail(value.error().wrap("failed to decode response"));
  return value;
}

json::Record peerInfoList(const std::vector<std::pair<std::string, std::vector<std::string>>>& peers) {
  if (peers.empty()) return nullptr;
  json::Record list = json::Record::array();
  for (const auto& [peer, addrs] : peers) {
    json::Record info;
    info["peer"] = peer;
    info["addrs"] = addrs;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace

std::optional<std::string> Node::handlePeerRegistry(p2p::JsonRequest req) {
  auto value = readMessage(req);
  std::optional<Error> decodeError;
  std::string op, domain;
  std::vector<std::string> addrs;
  if (value) {
    MessageFields f(*value, "PeerRegistryRequest");
    op = f.text("op");
    (void)f.text("peer");
    addrs = f.texts("addrs");
    domain = f.text("domain");
    if (!f.ok()) decodeError = *f.error();
  } else {
    decodeError = value.error();
  }
  if (decodeError) {
    log::line("[PEER REGISTRY ERROR] Failed to decode request: {}", log::sanitize(decodeError->message()));
    json::Record reply;
    reply["success"] = false;
    reply["error"] = decodeError->message();
    return jsonLine(reply);
  }

  const std::string requester = req.peer.to_base58();
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;

  if (op == "list") {
    std::shared_lock lock(peerRegistryMu);
    for (const auto& [peer, peerAddrs] : peerRegistry) {
      if (peer != requester) listed.emplace_back(peer, peerAddrs);
    }
    log::line("[PEER REGISTRY] Listing {} peers for {}", listed.size(), log::short_id(requester));
  } else if (op == "register") {
    bool nameRecorded = false;
    {
      std::unique_lock lock(peerRegistryMu);
      peerRegistry[requester] = addrs;
      log::line("[PEER REGISTRY] Registered peer {} with {} addresses", log::short_id(requester), addrs.size());
      if (!domain.empty() && domainRegistry) {
        // A name counts only when the registry attributes it to the requester.
        std::string name = normalizeDomainName(domain);
        auto record = domainRegistry->LookupDomain(name);
        if (record && record->PeerID == requester) {
          domainRegistry->AddLocalDomain(name, requester, "", 0);
          log::line("[PEER REGISTRY] Stored domain mapping: {} -> {}", log::sanitize(name), log::short_id(requester));
          nameRecorded = true;
        }
      }
    }
    addKnownPeerWithDomain(requester, addrs, nameRecorded ? domain : std::string());
    (void)spawn(*this, "new peer gossip", [this, requester, addrs] { gossipNewPeer(requester, addrs); });
    (void)spawn(*this, "names to newcomer", [this, requester] { gossipDomainsToNewPeer(requester); });
    (void)spawn(*this, "peers to newcomer", [this, requester] { gossipPeersToNewPeer(requester); });
  }

  json::Record reply;
  reply["success"] = true;
  reply["peers"] = peerInfoList(listed);
  return jsonLine(reply);
}

Status Node::registerWithBootnode(const Context& callCtx) {
  if (isBootnode) return ok();
  auto exCtx = exchangeContext(callCtx);
  auto addrs = ReachableAddrs();
  if (addrs.empty()) {
    log::line("[PEER REGISTRY] Warning: No addresses available for registration");
  } else {
    log::line("[PEER REGISTRY] Registering with bootnode using {} address(es): {}", addrs.size(), bracketList(addrs));
  }
  json::Record request;
  request["op"] = "register";
  request["peer"] = PeerID();
  request["addrs"] = addrs;
  if (auto name = MyDomain(); !name.empty()) request["domain"] = name;
  auto reply = registryExchange(*this, exCtx, request, "failed to send registration");
  if (!reply) return std::unexpected(reply.error());
  MessageFields f(*reply, "registrationReply");
  bool success = f.flag("success");
  std::string error = f.text("error");
  if (!f.ok()) return fail(f.error()->wrap("failed to decode response"));
  if (!success) return fail("registration failed: {}", error);
  log::line("[PEER REGISTRY] Successfully registered with bootnode");
  return ok();
}

Result<std::vector<std::string>> Node::fetchPeersFromBootnode(const Context& callCtx) {
  std::vector<std::string> ids;
  if (isBootnode) return ids;
  auto exCtx = exchangeContext(callCtx);
  json::Record request;
  request["op"] = "list";
  request["peer"] = PeerID();
  auto reply = registryExchange(*this, exCtx, request, "failed to send list request");
  if (!reply) return std::unexpected(reply.error());
  MessageFields f(*reply, "PeerRegistryResponse");
  bool success = f.flag("success");
  auto entries = f.objects("peers");
  std::vector<std::pair<std::string, std::vector<std::string>>> peers;
  for (const auto& e : entries) {
    MessageFields pf(e, "PeerInfo");
    std::string peer = pf.text("peer");
    auto addrs = pf.texts("addrs");
    if (!pf.ok()) return fail(pf.error()->wrap("failed to decode response"));
    peers.emplace_back(std::move(peer), std::move(addrs));
  }
  if (!f.ok()) return fail(f.error()->wrap("failed to decode response"));
  if (!success) return fail("list request failed");

  for (const auto& [peer, addrs] : peers) {
    ids.push_back(peer);
    addKnownPeerWithDomain(peer, addrs, "");
    auto id = p2p::PeerId::parse(peer);
    if (!id) continue;
    std::vector<p2p::Multiaddr> parsed;
    for (const auto& a : addrs) {
      if (auto ma = p2p::Multiaddr::parse(a)) parsed.push_back(*ma);
    }
    if (!parsed.empty()) (void)host->add_addrs(*id, parsed, kRegistryPeerTtl);
    log::line("[PEER DISCOVERY] Registered peer {} (relay-only, no direct connect)", log::sanitize(log::short_id(peer)));
  }
  return ids;
}

}  // namespace quorvane::node
