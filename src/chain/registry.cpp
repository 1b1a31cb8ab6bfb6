#include "chain/registry.h"

#include <chrono>

#include "chain/address.h"
#include "util/log.h"

namespace quorvane::chain {

const std::string_view kRegistryABI =
    R"abi([{"anonymous":false,"inputs":[{"indexed":true,"internalType":"address","name":"oldOwner","type":"address"},{"indexed":true,"internalType":"address","name":"newOwner","type":"address"}],"name":"OwnerChanged","type":"event"},)abi"
    R"abi({"anonymous":false,"inputs":[{"indexed":true,"internalType":"address","name":"node","type":"address"},{"indexed":false,"internalType":"bool","name":"allowed","type":"bool"}],"name":"RegistrarNodeSet","type":"event"},)abi"
    R"abi({"anonymous":false,"inputs":[{"indexed":true,"internalType":"address","name":"node","type":"address"}],"name":"RegistrarNodeRemoved","type":"event"},)abi"
    R"abi({"anonymous":false,"inputs":[{"indexed":false,"internalType":"string","name":"domain","type":"string"},{"indexed":false,"internalType":"string","name":"peerId","type":"string"},{"indexed":false,"internalType":"uint256","name":"timestamp","type":"uint256"}],"name":"DomainRegistered","type":"event"},)abi"
    R"abi({"anonymous":false,"inputs":[{"indexed":true,"internalType":"string","name":"name","type":"string"}],"name":"DomainRemoved","type":"event"},)abi"
    R"abi({"inputs":[],"name":"owner","outputs":[{"internalType":"address","name":"","type":"address"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"address","name":"","type":"address"}],"name":"registrarNodes","outputs":[{"internalType":"bool","name":"","type":"bool"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"","type":"string"}],"name":"registeredAt","outputs":[{"internalType":"uint256","name":"","type":"uint256"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"totalDomains","outputs":[{"internalType":"uint256","name":"","type":"uint256"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"address","name":"newOwner","type":"address"}],"name":"setOwner","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"address","name":"node","type":"address"},{"internalType":"bool","name":"allowed","type":"bool"}],"name":"setRegistrarNode","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"address","name":"node","type":"address"}],"name":"delRegistrarNode","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"}],"name":"isRegistered","outputs":[{"internalType":"bool","name":"","type":"bool"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"}],"name":"lookupPeerId","outputs":[{"internalType":"string","name":"","type":"string"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"}],"name":"getDomainTimestamp","outputs":[{"internalType":"uint256","name":"","type":"uint256"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"getDomainCount","outputs":[{"internalType":"uint256","name":"","type":"uint256"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"uint256","name":"index","type":"uint256"}],"name":"getDomainAtIndex","outputs":[{"internalType":"string","name":"","type":"string"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"getAllDomainNames","outputs":[{"internalType":"string[]","name":"","type":"string[]"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"}],"name":"getDomainInfo","outputs":[{"internalType":"string","name":"peerId","type":"string"},{"internalType":"uint256","name":"timestamp","type":"uint256"},{"internalType":"bool","name":"exists","type":"bool"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"},{"internalType":"string","name":"peerId","type":"string"}],"name":"registerDomain","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"name","type":"string"}],"name":"removeDomain","outputs":[],"stateMutability":"nonpayable","type":"function"}])abi";

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(10);

// A one-output read of a name, with the error texts that name the function:
// "failed to pack <m> call", "failed to call <m>", "failed to unpack <m> result".
Result<abi::Value> named_read(const Context& ctx, const RpcClient& client, const abi::Contract& contract,
                              const Address& address, std::string_view method, const std::string& name) {
  auto data = contract.pack(method, {abi::Value::string(name)});
  if (!data) return wrapped(data, fmt::format("failed to pack {} call", method));
  auto out = client.eth_call(ctx, address, *data);
  if (!out) return wrapped(out, fmt::format("failed to call {}", method));
  auto values = contract.unpack(method, *out);
  if (!values) return wrapped(values, fmt::format("failed to unpack {} result", method));
  return std::move((*values)[0]);
}


}  // namespace

const abi::Contract& registryContract() {
  // The text is part of the program; a parse failure is a build fault caught by the tests.
  static const abi::Contract c = abi::Contract::parse(kRegistryABI).value_or(abi::Contract{});
  return c;
}

std::string with_tovr_suffix(std::string_view name) {
  std::string s(name);
  if (!name.ends_with(".tovr")) s += ".tovr";
  return s;
}

RegistryReader::RegistryReader(std::shared_ptr<RpcClient> client, const Address& contract, EmptyPeerId empty_peer_id,
                               Context owner_ctx)
    : client_(std::move(client)), contract_(contract), empty_peer_id_(empty_peer_id), owner_ctx_(std::move(owner_ctx)) {}

Result<std::vector<abi::Value>> RegistryReader::CallContractViewFunction(std::string_view method,
                                                                         const std::vector<abi::Value>& args) const {
  Context ctx = Context::background().with_timeout(kReadTimeout);
  struct Cancel {
    Context& c;
    ~Cancel() { c.cancel(); }
  } cancel{ctx};
  auto data = registryContract().pack(method, args);
  if (!data) return wrapped(data, "failed to pack function call");
  auto out = client_->eth_call(ctx, contract_, *data);
  if (!out) return wrapped(out, "failed to call contract");
  auto values = registryContract().unpack(method, *out);
  if (!values) return wrapped(values, "failed to unpack result");
  return values;
}

Result<abi::Value> RegistryReader::single(std::string_view method, const std::vector<abi::Value>& args) const {
  auto values = CallContractViewFunction(method, args);
  if (!values) return fail(values.error());
  if (values->size() != 1) return fail("failed to unpack result: {} values, want 1", values->size());
  return std::move((*values)[0]);
}

Result<std::string> RegistryReader::GetContractOwner() const {
  auto v = single("owner", {});
  if (!v) return fail(v.error());
  return checksum_address(v->as_address());
}

Result<bool> RegistryReader::IsRegistrarNode(std::string_view address) const {
  auto v = single("registrarNodes", {abi::Value::address(address_from_text_lenient(address))});
  if (!v) return fail(v.error());
  return v->as_bool();
}

Result<std::uint64_t> RegistryReader::GetTotalDomains() const {
  auto v = single("totalDomains", {});
  if (!v) return fail(v.error());
  return v->as_uint().low64();
}

Result<bool> RegistryReader::IsRegisteredDomain(std::string_view name) const {
  auto v = single("isRegistered", {abi::Value::string(std::string(name))});
  if (!v) return fail(v.error());
  return v->as_bool();
}

Result<std::string> RegistryReader::LookupDomainPeerId(std::string_view name) const {
  auto v = single("lookupPeerId", {abi::Value::string(std::string(name))});
  if (!v) return fail(v.error());
  if (v->as_string().empty() && empty_peer_id_ == EmptyPeerId::Error) return fail("peer ID not found for domain");
  return v->as_string();
}

Result<std::uint64_t> RegistryReader::GetDomainRegisteredAt(std::string_view name) const {
  auto v = single("registeredAt", {abi::Value::string(std::string(name))});
  if (!v) return fail(v.error());
  return v->as_uint().low64();
}

Result<std::string> RegistryReader::GetDomainAtIndex(std::uint64_t index) const {
  auto v = single("getDomainAtIndex", {abi::Value::uint(index)});
  if (!v) return fail(v.error());
  return v->as_string();
}

Result<std::vector<std::string>> RegistryReader::GetAllDomainNames() const {
  auto v = single("getAllDomainNames", {});
  if (!v) return fail(v.error());
  std::vector<std::string> names;
  names.reserve(v->as_list().size());
  for (const auto& item : v->as_list()) names.push_back(item.as_string());
  return names;
}

Result<json::Json> RegistryReader::GetDomainInfo(std::string_view name) const {
  auto registered = IsRegisteredDomain(name);
  if (!registered) return fail(registered.error());
  if (!*registered) return json::Json{{"registered", false}};
  auto peer = LookupDomainPeerId(name);
  auto at = GetDomainRegisteredAt(name);
  return json::Json{{"registered", true},
                    {"domain", std::string(name)},
                    {"peerId", peer ? *peer : std::string("unknown")},
                    {"registeredAt", at ? *at : std::uint64_t{0}}};
}

Result<abi::Value> RegistryReader::owner_call(std::string_view method, std::string_view name) const {
  return named_read(owner_ctx_, *client_, registryContract(), contract_, method, with_tovr_suffix(name));
}

Result<bool> RegistryReader::CheckOnChainAvailability(std::string_view name) const {
  auto v = owner_call("isRegistered", name);
  if (!v) return fail(v.error());
  return !v->as_bool();
}

Result<bool> RegistryReader::VerifyDomainOwnership(std::string_view name, std::string_view peerId) const {
  auto v = owner_call("lookupPeerId", name);
  if (!v) return fail(v.error());
  return v->as_string() == peerId;
}

Result<bool> VerifyDomainOnBlockchain(const Context& ctx, const ChainConfig& config, std::string_view domain,
                                      std::string_view expectedPeerId) {
  auto client = RpcClient::dial(config.rpc_url);
  if (!client) return wrapped(client, "failed to connect to blockchain");
  struct Close {
    std::shared_ptr<RpcClient> c;
    ~Close() { c->close(); }
  } close{*client};
  auto parsed = abi::Contract::parse(kRegistryABI);
  if (!parsed) return wrapped(parsed, "failed to parse ABI");
  const Address contract = address_from_text_lenient(config.registry_address);
  const std::string name = with_tovr_suffix(domain);
  const std::string shown = log::sanitize(name);

  auto call = [&](std::string_view method) { return named_read(ctx, **client, *parsed, contract, method, name); };

  auto registered = call("isRegistered");
  if (!registered) return fail(registered.error());
  if (!registered->as_bool()) {
    log::line("[BLOCKCHAIN] Domain {} not registered (isRegistered returned false)", shown);
    return false;
  }
  log::line("[BLOCKCHAIN] Domain {} is registered on blockchain", shown);
  auto peer = call("lookupPeerId");
  if (!peer) return fail(peer.error());
  const std::string& on_chain = peer->as_string();
  log::line("[BLOCKCHAIN] Comparing peer IDs for domain {}:", shown);
  log::line("[BLOCKCHAIN]   Expected (len={}): {}", expectedPeerId.size(), log::sanitize(expectedPeerId));
  log::line("[BLOCKCHAIN]   On-chain (len={}): {}", on_chain.size(), log::sanitize(on_chain));
  if (on_chain == expectedPeerId) {
    log::line("[BLOCKCHAIN] Domain {} verified: peer IDs MATCH", shown);
    return true;
  }
  log::line("[BLOCKCHAIN] Domain {} has different peerID on blockchain - MISMATCH!", shown);
  return false;
}

}  // namespace quorvane::chain
