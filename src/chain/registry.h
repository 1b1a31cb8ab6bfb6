#pragma once
// Reads of the domain registry contract, and the stand-alone ownership check
// `VerifyDomainOnBlockchain`.
//
// A RegistryReader is the contract handle of a reading owner: the chain client, the
// registry address and the parsed registry ABI, all fixed at construction. Its reads take
// no lock and may run concurrently. Each single read gets a fresh 10 s deadline of its own
// (not the caller's). A name is passed to the contract exactly as the caller wrote it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/abi.h"
#include "chain/config.h"
#include "chain/rpc.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::chain {

/// The registry's JSON ABI: 5 events, then 16 functions.
extern const std::string_view kRegistryABI;
/// `kRegistryABI`, parsed once.
const abi::Contract& registryContract();

/// How `LookupDomainPeerId` treats an empty peer ID on the chain.
enum class EmptyPeerId {
  Value,  // the mirror's reads: an empty text without error
  Error,  // the writer's reads: "peer ID not found for domain"
};

class RegistryReader {
 public:
  /// `owner_ctx` is the owner's long-lived context, used by the two uncapped reads
  /// (`CheckOnChainAvailability`, `VerifyDomainOwnership`).
  RegistryReader(std::shared_ptr<RpcClient> client, const Address& contract, EmptyPeerId empty_peer_id,
                 Context owner_ctx = Context::background());

  /// `CallContractViewFunction`: encodes `method` with `args`, makes an eth_call at the
  /// latest block under a fresh 10 s deadline and decodes the outputs. Errors:
  /// "failed to pack function call: %w", "failed to call contract: %w",
  /// "failed to unpack result: %w".
  [[nodiscard]] Result<std::vector<abi::Value>> CallContractViewFunction(std::string_view method,
                                                                         const std::vector<abi::Value>& args) const;

  /// Owner address, EIP-55 text.
  [[nodiscard]] Result<std::string> GetContractOwner() const;
  /// `address` is converted leniently (never fails to convert).
  [[nodiscard]] Result<bool> IsRegistrarNode(std::string_view address) const;
  /// The low 64 bits of totalDomains.
  [[nodiscard]] Result<std::uint64_t> GetTotalDomains() const;
  [[nodiscard]] Result<bool> IsRegisteredDomain(std::string_view name) const;
  [[nodiscard]] Result<std::string> LookupDomainPeerId(std::string_view name) const;
  /// The low 64 bits of registeredAt; 0 means no timestamp.
  [[nodiscard]] Result<std::uint64_t> GetDomainRegisteredAt(std::string_view name) const;
  [[nodiscard]] Result<std::string> GetDomainAtIndex(std::uint64_t index) const;
  [[nodiscard]] Result<std::vector<std::string>> GetAllDomainNames() const;
  /// {"registered": false}, or {"registered": true, "domain", "peerId" ("unknown" when
  /// that read failed), "registeredAt" (0 when that read failed)}.
  [[nodiscard]] Result<json::Json> GetDomainInfo(std::string_view name) const;

  /// True when the name (".tovr" appended when missing) is not registered.
  [[nodiscard]] Result<bool> CheckOnChainAvailability(std::string_view name) const;
  /// True when the name's (".tovr" appended when missing) peer ID equals `peerId` byte for byte.
  [[nodiscard]] Result<bool> VerifyDomainOwnership(std::string_view name, std::string_view peerId) const;

  [[nodiscard]] const RpcClient& client() const noexcept { return *client_; }
  [[nodiscard]] const Address& contract_address() const noexcept { return contract_; }

 private:
  Result<abi::Value> single(std::string_view method, const std::vector<abi::Value>& args) const;
  Result<abi::Value> owner_call(std::string_view method, std::string_view name) const;

  std::shared_ptr<RpcClient> client_;
  Address contract_;
  EmptyPeerId empty_peer_id_;
  Context owner_ctx_;
};

/// `VerifyDomainOnBlockchain`: (true) the name is registered to exactly `expectedPeerId`;
/// (false) not registered, or registered to another peer ID; an error when the check
/// itself failed. ".tovr" is appended to a name that does not end in it (case-sensitive).
/// Opens and closes a client of its own; any number may run at once. The chain calls are
/// bounded by `ctx` (callers give 10 s).
Result<bool> VerifyDomainOnBlockchain(const Context& ctx, const ChainConfig& config, std::string_view domain,
                                      std::string_view expectedPeerId);

/// `name` with ".tovr" appended unless it already ends in it (byte comparison).
std::string with_tovr_suffix(std::string_view name);

}  // namespace quorvane::chain
