#pragma once
// BlockchainSyncer: a bootnode's writer of the registry contract.
//
// Every write is a legacy transaction signed with the bootnode's wallet key and sent
// through `chain::send_transaction`, which serialises one wallet's writes from the nonce
// read to the send, so parallel writes never draw the same nonce. The steps up to the
// send share one 30 s deadline; the receipt is then awaited (2 s polls, 120 s at most).
// A write runs on the writer's own scope (a child of the node's), bounded by the caller's
// deadline; `Stop` ends every write still in progress.
//
// The event-following half of the writer (its own copy of the name maps) is not built:
// nothing in the node starts it, so `GetDomains` is always empty.
//
// Thread-safety: every method may be called from any thread; writes run in parallel.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/sender.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::node {

struct SystemSettings;

/// Deadline shared by the steps of a write before its receipt wait.
inline constexpr std::chrono::seconds kWriteSendTimeout{30};
/// Deadline of the availability read.
inline constexpr std::chrono::seconds kAvailabilityTimeout{10};

class BlockchainSyncer {
 public:
  struct Options {
    std::shared_ptr<chain::RpcClient> client;
    chain::Address contract{};
    std::string dataDir;
    bool isBootnode = true;
    /// The signing key as 64 hex digits. Never logged.
    std::string privateKey;
    chain::ReceiptPolling receipts{};
  };

  BlockchainSyncer(const Context& parent, Options options);
  BlockchainSyncer(const BlockchainSyncer&) = delete;
  BlockchainSyncer& operator=(const BlockchainSyncer&) = delete;

  /// registerDomain(domain, nodeId). `ownerAddress` is not used: the contract records no
  /// EVM address. Errors, in order: "only bootnodes can register domains on blockchain",
  /// "no private key configured for bootnode - cannot send transactions",
  /// "failed to parse private key: %w", "failed to pack registerDomain call: %w", the
  /// sender's texts, "transaction failed: %w", "transaction reverted".
  Status RegisterDomain(const Context& ctx, std::string_view domain, std::string_view ownerAddress,
                        std::string_view nodeId);
  /// removeDomain(domain); as `RegisterDomain` with "only bootnodes can remove domains
  /// from blockchain".
  Status RemoveDomain(const Context& ctx, std::string_view domain);
  /// The administrative writes; chain ID from net_version; "private key not available",
  /// "invalid private key: %w".
  Status SetOwner(const Context& ctx, std::string_view newOwner);
  Status SetRegistrarNode(const Context& ctx, std::string_view nodeAddress, bool allowed);
  Status DelRegistrarNode(const Context& ctx, std::string_view nodeAddress);

  /// True when the contract does not hold `domain` (sent unchanged). 10 s. Errors:
  /// "failed to pack isRegistered call: %w", "failed to call isRegistered: %w",
  /// "failed to unpack isRegistered result: %w".
  Result<bool> IsDomainAvailable(const Context& ctx, std::string_view domain) const;

  /// Always empty (see the header comment); a new map on each call.
  [[nodiscard]] std::map<std::string, std::string> GetDomains() const;

  /// The writer's reads of the registry (its empty-peer-ID rule is an error).
  [[nodiscard]] const chain::RegistryReader& reader() const noexcept { return reader_; }

  /// Cancels every write in progress and closes the client.
  void Stop();

  /// How one write differs from the others (contract_writer.cpp).
  struct WriteSpec;

 private:
  Status write(const Context& ctx, const WriteSpec& spec);
  Context scopeFor(const Context& callerCtx) const;

  Options opts_;
  Context ctx_;
  chain::RegistryReader reader_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> domains_;
};

/// Builds the writer on the settings' chain endpoint and registry contract. Errors:
/// "registry contract address is not configured", "failed to connect to blockchain: %w".
Result<std::shared_ptr<BlockchainSyncer>> NewBlockchainSyncer(const Context& ctx, const SystemSettings& settings,
                                                              const std::string& dataDir, bool isBootnode,
                                                              const std::string& privateKeyHex);

}  // namespace quorvane::node
