#pragma once
// DomainRegistry: the node's cache of the registry contract's names, with one change
// callback that keeps the legacy domain map in step.
//
// This build keeps the cache in memory only: it is seeded by the node itself
// (`AddLocalDomain`) and is not synchronised with the chain; `NewDomainRegistry` refuses
// to build a registry when no registry contract is configured, and the node then works
// with its legacy map alone. Thread-safe; the callback runs after the registry's lock is
// released, on the caller's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "chain/domain_names.h"
#include "chain/registry.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {
class Dht;
}

namespace quorvane::node {

struct SystemSettings;

struct DomainRecord {
  std::string Name;
  std::string EVMAddress;
  std::string PeerID;
  std::uint64_t Timestamp = 0;
};

class DomainRegistry {
 public:
  /// (name, record or null, added).
  using ChangeCallback = std::function<void(const std::string&, std::shared_ptr<const DomainRecord>, bool)>;

  DomainRegistry(std::string dataDir, bool isBootnode, ChangeCallback onDomainChange);

  void SetDHT(std::shared_ptr<p2p::Dht> dht);
  /// Starts the chain synchronisation. Fails in this build: there is none.
  Status Start();
  /// Drops cached names the contract no longer holds; the number removed.
  Result<int> ReconcileWithContract();

  /// The record of `name` (with or without ".tovr"), or null.
  [[nodiscard]] std::shared_ptr<const DomainRecord> LookupDomain(std::string_view name) const;
  /// Copies of every cached record that passes the name rule.
  [[nodiscard]] std::map<std::string, DomainRecord> GetAllDomains() const;
  /// Caches (or updates) a name and calls the change callback with added = true. A zero
  /// timestamp keeps the cached one. Malformed names are dropped with a log line.
  void AddLocalDomain(std::string_view name, const std::string& peerID, const std::string& evmAddress,
                      std::uint64_t timestamp);
  /// Removes a name; calls the change callback (added = false) only when one was removed.
  void RemoveLocalDomain(std::string_view name);

 private:
  std::string dataDir_;
  bool isBootnode_;
  ChangeCallback onDomainChange_;
  std::shared_ptr<p2p::Dht> dht_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const DomainRecord>, std::less<>> domains_;
};

/// The name with ".tovr" appended unless it already ends in it.
inline std::string normalizeDomainName(std::string_view name) { return chain::with_tovr_suffix(name); }
/// Well formed: at least 5 bytes, ends in ".tovr", non-empty label without ".".
using chain::isValidDomainFormat;

/// Builds the registry. Errors: "registry contract address is not configured".
Result<std::shared_ptr<DomainRegistry>> NewDomainRegistry(const Context& ctx, const SystemSettings& settings,
                                                          const std::string& dataDir, bool isBootnode,
                                                          const std::string& privateKeyHex,
                                                          DomainRegistry::ChangeCallback onDomainChange);

/// The bootnodes' writer of registry transactions.
class BlockchainSyncer {
 public:
  void Stop();
};

/// Errors: "registry contract address is not configured", "contract writes are not
/// available in this build".
Result<std::shared_ptr<BlockchainSyncer>> NewBlockchainSyncer(const Context& ctx, const SystemSettings& settings,
                                                              const std::string& dataDir, bool isBootnode,
                                                              const std::string& privateKeyHex);

}  // namespace quorvane::node
