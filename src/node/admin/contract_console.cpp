// The contract console: named reads and writes of the domain registry and of the
// peer-management contract for the administrator's web app. Registry writes are signed
// by a bootnode's contract writer; an ordinary node forwards them to its first bootnode.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include "chain/peer_manager.h"
#include "chain/registry.h"
#include "node/core/node.h"
#include "node/names/contract_writer.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr const char* kContractWriteProtocol = "/quorvane/admin-contract-write/1.0.0";
constexpr auto kManagePeersReadTimeout = 10s;
constexpr auto kManagePeersWriteTimeout = 30s;
constexpr auto kForwardOpenTimeout = 30s;
constexpr auto kForwardWriteTimeout = 30s;
// Registry writes poll their receipt for up to 120 s before the bootnode answers.
constexpr auto kForwardReplyTimeout = 150s;
constexpr auto kRegistryWriteTimeout = 130s;

const json::Json* arg(const json::Json& args, std::size_t i) {
  if (!args.is_array() || args.size() <= i) return nullptr;
  return &args[i];
}

std::size_t argCount(const json::Json& args) { return args.is_array() ? args.size() : 0; }

// The one text argument of a function, or the two errors of its rule.
Result<std::string> textArg(const json::Json& args, const char* countError, const char* typeError) {
  if (argCount(args) < 1) return fail("{}", countError);
  const json::Json* v = arg(args, 0);
  if (!v->is_string()) return fail("{}", typeError);
  return v->get<std::string>();
}

std::string lowerHex(std::string address) {
  std::transform(address.begin(), address.end(), address.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return address;
}

// A JSON number as an index: truncated toward zero; negative, non-finite or beyond
// 64 bits is no index.
std::optional<std::uint64_t> indexArg(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d <= -1.0 || d >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(std::trunc(std::max(d, 0.0)));
}

template <typename T>
Result<json::Json> asJson(Result<T> r) {
  if (!r) return fail(r.error());
  return json::Json(*r);
}

std::string failureText(const Error& e) {
  json::Record r;
  r["success"] = false;
  r["error"] = e.message();
  return json::write(r);
}

}  // namespace

Result<json::Json> Node::CallContractRead(const std::string& function, const json::Json& args,
                                          const std::string& contract) {
  log::line("[ADMIN] Contract read: {}.{}({})", log::sanitize(contract), log::sanitize(function),
            log::sanitize(json::write(args)));
  if (contract == "managePeers") return callManagePeersRead(function, args);
  if (!domainRegistry) return fail("domain registry not initialized");
  const chain::RegistryReader& reader = domainRegistry->reader();

  if (function == "owner") return asJson(reader.GetContractOwner());
  if (function == "totalDomains" || function == "getDomainCount") return asJson(reader.GetTotalDomains());
  if (function == "getAllDomainNames") return asJson(reader.GetAllDomainNames());
  if (function == "registeredAt" || function == "isRegistered" || function == "lookupPeerId" ||
      function == "getDomainInfo") {
    const std::string countError = function + " requires 1 argument (domain)";
    auto domain = textArg(args, countError.c_str(), "domain must be a string");
    if (!domain) return fail(domain.error());
    if (function == "registeredAt") return asJson(reader.GetDomainRegisteredAt(*domain));
    if (function == "isRegistered") return asJson(reader.IsRegisteredDomain(*domain));
    if (function == "lookupPeerId") return asJson(reader.LookupDomainPeerId(*domain));
    return reader.GetDomainInfo(*domain);
  }
  if (function == "registrarNodes") {
    auto address = textArg(args, "registrarNodes requires 1 argument (address)", "address must be a string");
    if (!address) return fail(address.error());
    return asJson(reader.IsRegistrarNode(*address));
  }
  if (function == "getDomainAtIndex") {
    if (argCount(args) < 1) return fail("getDomainAtIndex requires 1 argument (index)");
    auto index = indexArg(*arg(args, 0));
    if (!index) return fail("index must be a number");
    return asJson(reader.GetDomainAtIndex(*index));
  }
  return fail("unknown function: {}", function);
}

Result<json::Json> Node::callManagePeersRead(const std::string& function, const json::Json& args) {
  if (!peerManager) return fail("peer manager not initialized");
  Context readCtx = ctx.with_timeout(kManagePeersReadTimeout);
  if (function == "owner") {
    auto owner = peerManager->GetOwner(readCtx);
    if (!owner) return fail(owner.error());
    return json::Json(lowerHex(*owner));
  }
  if (function == "getNodeManager" || function == "nodeManager") {
    auto manager = peerManager->GetNodeManager(readCtx);
    if (!manager) return fail(manager.error());
    return json::Json(lowerHex(*manager));
  }
  if (function == "checkPeerStatus") {
    auto peerId = textArg(args, "checkPeerStatus requires 1 argument (peerId)", "peerId must be a string");
    if (!peerId) return fail(peerId.error());
    auto status = peerManager->CheckPeerStatusDirect(readCtx, *peerId);
    if (!status) return fail(status.error());
    return json::Json{{"peerId", *peerId},
                      {"status", static_cast<int>(*status)},
                      {"statusText", *status == chain::PeerStatusBlacklisted ? "banned" : "allowed"}};
  }
  return fail("unknown ManagePeers function: {}", function);
}

Result<json::Json> Node::CallContractWrite(const std::string& function, const json::Json& args,
                                           const std::string& contract) {
  log::line("[ADMIN] Contract write: {}.{}({})", log::sanitize(contract), log::sanitize(function),
            log::sanitize(json::write(args)));
  if (contract == "managePeers") return callManagePeersWrite(function, args);
  if (isBootnode) return executeContractWrite(function, args);

  auto bootnode = GetFirstBootnode();
  if (!bootnode) return wrapped(bootnode, "no bootnode available");
  json::Record request;
  request["args"] = args.is_array() ? json::Record::parse(json::write(args)) : json::Record();
  request["function"] = function;
  const std::string text = json::write(request);

  auto stream = host->new_stream(ctx.with_timeout(kForwardOpenTimeout), *bootnode, {kContractWriteProtocol});
  if (!stream) return wrapped(stream, "failed to open stream to bootnode");
  if (auto st = stream->write(ctx.with_timeout(kForwardWriteTimeout), text); !st) {
    (void)stream->close();
    return wrapped(st, "failed to send request");
  }
  auto reply = p2p::read_json_text(ctx.with_timeout(kForwardReplyTimeout), *stream);
  (void)stream->close();
  if (!reply) return wrapped(reply, "failed to read response");
  auto answer = json::parse(*reply);
  if (!answer) return wrapped(answer, "failed to unmarshal response");
  if (!answer->is_object()) return fail("failed to unmarshal response: answer is not an object");
  if (auto e = answer->find("error"); e != answer->end() && e->is_string())
    return fail("bootnode error: {}", e->get<std::string>());
  return *answer;
}

Result<json::Json> Node::callManagePeersWrite(const std::string& function, const json::Json& args) {
  if (!peerManager) return fail("peer manager not initialized");
  Context writeCtx = ctx.with_timeout(kManagePeersWriteTimeout);
  if (function == "addToBlacklist" || function == "removeFromBlacklist") {
    const bool add = function == "addToBlacklist";
    const std::string countError = function + " requires 1 argument (peerId)";
    auto peerId = textArg(args, countError.c_str(), "peerId must be a string");
    if (!peerId) return fail(peerId.error());
    Status st = add ? peerManager->AddToBlacklist(writeCtx, *peerId) : peerManager->RemoveFromBlacklist(writeCtx, *peerId);
    if (!st) return fail(st.error());
    return json::Json{{"success", true},
                      {"status", "Transaction submitted"},
                      {"peerId", *peerId},
                      {"action", add ? "banned" : "unbanned"}};
  }
  if (function == "setNodeManager") {
    auto address = textArg(args, "setNodeManager requires 1 argument (nodeManager)", "nodeManager must be a string");
    if (!address) return fail(address.error());
    if (auto st = peerManager->SetNodeManager(writeCtx, *address); !st) return fail(st.error());
    return json::Json{{"success", true}, {"status", "Transaction submitted"}, {"nodeManager", *address}};
  }
  return fail("unknown ManagePeers function: {}", function);
}

Result<json::Json> Node::executeContractWrite(const std::string& function, const json::Json& args) {
  if (!blockchain) return fail("blockchain syncer not initialized");
  Context writeCtx = ctx.with_timeout(kRegistryWriteTimeout);
  auto done = [](Status st, json::Json answer) -> Result<json::Json> {
    if (!st) return fail(st.error());
    answer["status"] = "Transaction submitted";
    return answer;
  };
  if (function == "setOwner") {
    auto owner = textArg(args, "setOwner requires 1 argument (newOwner address)", "newOwner must be a string");
    if (!owner) return fail(owner.error());
    return done(blockchain->SetOwner(writeCtx, *owner), {{"newOwner", *owner}});
  }
  if (function == "removeDomain") {
    auto domain = textArg(args, "removeDomain requires 1 argument (domain)", "domain must be a string");
    if (!domain) return fail(domain.error());
    return done(blockchain->RemoveDomain(writeCtx, *domain), {{"domain", *domain}});
  }
  if (function == "registerDomain") {
    if (argCount(args) < 2) return fail("registerDomain requires 2 arguments (domain, peerId)");
    if (!arg(args, 0)->is_string() || !arg(args, 1)->is_string()) return fail("domain and peerId must be strings");
    auto domain = arg(args, 0)->get<std::string>();
    auto peerId = arg(args, 1)->get<std::string>();
    return done(blockchain->RegisterDomain(writeCtx, domain, "", peerId), {{"domain", domain}, {"peerId", peerId}});
  }
  if (function == "delRegistrarNode") {
    auto address = textArg(args, "delRegistrarNode requires 1 argument (address)", "address must be a string");
    if (!address) return fail(address.error());
    return done(blockchain->DelRegistrarNode(writeCtx, *address), {{"address", *address}});
  }
  if (function == "setRegistrarNode") {
    if (argCount(args) < 2) return fail("setRegistrarNode requires 2 arguments (address, allowed)");
    if (!arg(args, 0)->is_string() || !arg(args, 1)->is_boolean())
      return fail("address must be string, allowed must be bool");
    auto address = arg(args, 0)->get<std::string>();
    bool allowed = arg(args, 1)->get<bool>();
    return done(blockchain->SetRegistrarNode(writeCtx, address, allowed), {{"address", address}, {"allowed", allowed}});
  }
  return fail("unknown function: {}", function);
}

std::optional<std::string> Node::handleAdminContractWrite(p2p::JsonRequest req) {
  const std::string from = req.peer.to_base58();
  log::line("[ADMIN] Received contract write request from {}", from);
  if (!IsAdminOrSubAdmin(from)) return failureText(Error("admin access required"));
  if (!req.message) {
    log::line("[ADMIN] Failed to read request: {}", req.message.error());
    return failureText(Error("failed to read request"));
  }
  auto doc = json::parse(*req.message);
  if (!doc || !doc->is_object()) {
    log::line("[ADMIN] Failed to unmarshal request: {}", doc ? std::string("not an object") : doc.error().message());
    return failureText(Error("invalid request format"));
  }
  auto fn = doc->find("function");
  if (fn == doc->end() || !fn->is_string()) return failureText(Error("missing function name"));
  const std::string function = fn->get<std::string>();
  json::Json args = json::Json::array();
  if (auto a = doc->find("args"); a != doc->end() && a->is_array()) args = *a;

  auto result = executeContractWrite(function, args);
  if (!result) {
    log::line("[ADMIN] Contract write failed: {}", result.error());
    return failureText(result.error());
  }
  json::Json answer = result->is_object() ? *result : json::Json::object();
  answer["success"] = true;
  log::line("[ADMIN] Contract write completed: {}", log::sanitize(function));
  return json::write(answer);
}

}  // namespace quorvane::node
