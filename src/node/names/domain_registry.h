#pragma once
// DomainRegistry: every node's mirror of the registry contract.
//
// The cache maps each whole name (label + ".tovr") to its record. It starts with
// domains.json, follows the contract (a fetch of every name at start-up, then the
// contract's DomainRegistered / DomainRemoved events, polled every 5 s) and takes local
// writes from the domain requests, the domain service, gossip and the peer registry.
//
// Thread-safety: every method may be called from any thread. `mu_` guards the maps and
// `lastProcessedBlock_`; no chain call is made while it is held. The change callback runs
// on the caller's thread after `mu_` is released, so it may call back in; the node's
// callback takes `domainMu`, so callers must not hold `domainMu` while they call
// `AddLocalDomain` or `RemoveLocalDomain`.
//
// Background work (the poller, the subscription attempt, event saves) runs on the task
// group given at construction; closing that group (or `Stop`) ends it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chain/domain_names.h"
#include "chain/registry.h"
#include "chain/rpc.h"
#include "node/names/contract_writer.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane {
class TaskGroup;
}

namespace quorvane::p2p {
class Dht;
}

namespace quorvane::node {

struct SystemSettings;

/// One registered name as the mirror holds it. JSON (record form of domains.json):
/// "Domain", "EvmAddress", "PeerId", "RegisterTimestamp", in that order.
struct DomainRecord {
  /// The whole name, label + ".tovr".
  std::string Name;
  /// "0x" + 40 hex digits; empty when unknown (records from the chain carry none).
  std::string EVMAddress;
  /// The owner's peer ID; a legacy placeholder holds "hash:" + hex Keccak-256 of it.
  std::string PeerID;
  /// The contract's registration time; 0 means none.
  std::uint64_t Timestamp = 0;
};

/// Events further than this behind the head are applied over several polls, one window
/// of this many blocks per poll, so an endpoint's range limit never stalls the poller.
inline constexpr std::uint64_t kMaxBlocksPerPoll = 1000;

class DomainRegistry {
 public:
  /// (name, record or null, added).
  using ChangeCallback = std::function<void(const std::string&, std::shared_ptr<const DomainRecord>, bool)>;

  struct Options {
    std::string dataDir;
    bool isBootnode = false;
    ChangeCallback onDomainChange;
    /// The chain client and the registry contract's address.
    std::shared_ptr<chain::RpcClient> client;
    chain::Address contract{};
    /// Where background work runs; null: a group of the registry's own.
    std::shared_ptr<TaskGroup> tasks;
    std::chrono::milliseconds syncInterval{5000};
    std::uint64_t maxBlocksPerPoll = kMaxBlocksPerPoll;
  };

  /// Builds the registry on `parent` (its scope is a child of it) and loads domains.json;
  /// a load error is only logged.
  DomainRegistry(const Context& parent, Options options);
  /// A registry without a chain: the cache, its file and the local writes only (chain
  /// calls fail at once). For tools and tests.
  DomainRegistry(std::string dataDir, bool isBootnode, ChangeCallback onDomainChange);
  ~DomainRegistry();
  DomainRegistry(const DomainRegistry&) = delete;
  DomainRegistry& operator=(const DomainRegistry&) = delete;

  void SetDHT(std::shared_ptr<p2p::Dht> dht);

  // ---- Chain synchronisation ----------------------------------------------------------

  /// The start-up sync (a bootnode always fetches every name; another node only when its
  /// cache is empty or a record lacks a timestamp), then the poller and the subscription
  /// attempt. Error "failed to sync historical events: %w"; the tasks are then not started.
  Status Start();
  /// Drops cached names the contract no longer lists (placeholders stay); the count.
  /// Calls no change callback. Error "failed to fetch domains from contract: %w".
  Result<int> ReconcileWithContract();
  /// Ends the registry's tasks and outstanding chain calls and closes its client.
  void Stop();
  /// One tick of the poller: applies the next window of blocks (at most
  /// `maxBlocksPerPoll`) when the head is more than one block past the last applied one.
  void pollOnce();
  /// Applies the registry's DomainRegistered and DomainRemoved logs of [from, to] in
  /// block and log order. Errors: "failed to filter DomainRegistered logs: %w",
  /// "failed to filter DomainRemoved logs: %w" (nothing is applied then).
  Status processEventsInRange(std::uint64_t from, std::uint64_t to);
  [[nodiscard]] std::uint64_t lastProcessedBlock() const;

  // ---- Cache reads ------------------------------------------------------------------------

  /// The record of `name` (".tovr" added when missing), or null. Logs the hit, or the miss
  /// with every cached name.
  [[nodiscard]] std::shared_ptr<const DomainRecord> LookupDomain(std::string_view name) const;
  /// `LookupDomain` without its log lines.
  [[nodiscard]] std::shared_ptr<const DomainRecord> Peek(std::string_view name) const;
  /// The name recorded for a peer ID, or empty.
  [[nodiscard]] std::string LookupByPeerID(std::string_view peerID) const;
  /// Copies of every cached record that passes the name rule.
  [[nodiscard]] std::map<std::string, DomainRecord> GetAllDomains() const;
  [[nodiscard]] std::size_t GetDomainCount() const;
  [[nodiscard]] bool IsRegistered(std::string_view name) const;

  // ---- Cache writes -----------------------------------------------------------------------

  /// Caches (or replaces) a name and calls the change callback with added = true. A zero
  /// timestamp keeps the cached one; every other field is replaced. A malformed name is
  /// dropped with a log line. The file is not rewritten.
  void AddLocalDomain(std::string_view name, const std::string& peerID, const std::string& evmAddress,
                      std::uint64_t timestamp);
  /// Removes a name; calls the change callback (added = false) only when one was removed.
  void RemoveLocalDomain(std::string_view name);
  /// A bootnode vouches that `peerID` owns `name`: a placeholder record of that peer
  /// ("hash:" + its Keccak-256) is replaced by the real one. No callback, no save.
  void ResolvePeerMapping(std::string_view name, const std::string& peerID);
  void RegisterPeerIDMapping(const std::string& peerID);

  // ---- Persistence --------------------------------------------------------------------------

  /// Writes the cache to domains.json in the record form.
  Status saveDomainsToDisk() const;

  // ---- Contract reads (the contract console's reads; no deadline of the caller) -------------

  [[nodiscard]] const chain::RegistryReader& reader() const noexcept { return reader_; }
  /// True when the contract does not hold the name (".tovr" added when missing).
  [[nodiscard]] Result<bool> CheckOnChainAvailability(std::string_view name) const;
  /// True when the contract maps the name (".tovr" added when missing) to `peerID`.
  [[nodiscard]] Result<bool> VerifyDomainOwnership(std::string_view name, std::string_view peerID) const;

 private:
  Status loadDomainsFromDisk();
  Status syncHistoricalEvents();
  Status fetchAllDomainsFromContract();
  void handleDomainRegisteredEvent(const chain::Log& log);
  void handleDomainRemovedEvent(const chain::Log& log);
  void listenForNewEvents();
  void periodicSync(const Context& ctx);
  void saveInBackground(std::string failureLine);
  void spawn(std::string_view name, std::function<void(const Context&)> fn) const;
  void removeFromPeerIndexLocked(const std::string& peerID, const std::string& name);

  Options opts_;
  Context ctx_;
  std::shared_ptr<TaskGroup> ownTasks_;
  chain::RegistryReader reader_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const DomainRecord>, std::less<>> domains_;
  std::map<std::string, std::string, std::less<>> peerIDToDomain_;
  std::map<chain::Hash32, std::string> hashToPeerID_;
  std::map<chain::Hash32, std::string> domainNameHash_;
  std::uint64_t lastProcessedBlock_ = 0;
  std::shared_ptr<p2p::Dht> dht_;
};

/// The name with ".tovr" appended unless it already ends in it.
inline std::string normalizeDomainName(std::string_view name) { return chain::with_tovr_suffix(name); }
/// Well formed: at least 5 bytes, ends in ".tovr", non-empty label without ".".
using chain::isValidDomainFormat;

/// The name list a bootnode pushes: every record that is no placeholder, one name per
/// peer (its newest registration; a record without timestamp counts as newest, ties go
/// to the smaller name).
std::map<std::string, std::string> pushedDomainList(const std::map<std::string, DomainRecord>& records);

/// Renders records in the record form of domains.json.
std::string renderRecordForm(const std::map<std::string, DomainRecord>& records);

/// Builds the registry on the settings' chain endpoint and registry contract. Errors:
/// "registry contract address is not configured", "failed to connect to blockchain: %w".
/// Background work runs on `tasks` (null: a group of the registry's own).
Result<std::shared_ptr<DomainRegistry>> NewDomainRegistry(const Context& ctx, const SystemSettings& settings,
                                                          const std::string& dataDir, bool isBootnode,
                                                          const std::string& privateKeyHex,
                                                          DomainRegistry::ChangeCallback onDomainChange,
                                                          std::shared_ptr<TaskGroup> tasks = nullptr);

}  // namespace quorvane::node
