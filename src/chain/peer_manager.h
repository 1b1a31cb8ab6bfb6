#pragma once
// PeerManager: every node's client of the peer-management contract, which keeps the
// blacklist of peer IDs and names the one address (its node manager) allowed to change it.
//
// Reads go to the contract with the caller's Context; `CheckPeerStatus` keeps a per-peer
// cache. Entries live `cache_lifetime` (so a missed ban gossip or a ban written past the
// gossip is seen within it) and at most `cache_bound` are kept, the oldest leaving first;
// failures are never cached. A read that missed and was overtaken by a write or an
// invalidation of the same peer (or a `ClearCache`) does not store its older answer. Writes are signed with the node's wallet
// key and wait for their receipt. Thread-safe: any task may call any method at once; the
// cache lock is never held across a chain request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "chain/abi.h"
#include "chain/config.h"
#include "chain/rpc.h"
#include "chain/sender.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::chain {

/// `PeerStatus`: a peer counts as banned only when its status is exactly 1.
using PeerStatus = std::uint8_t;
inline constexpr PeerStatus PeerStatusAllowed = 0;
inline constexpr PeerStatus PeerStatusBlacklisted = 1;

/// The peer-management contract's JSON ABI (eight functions).
extern const std::string_view kManagePeersABI;

struct PeerManagerOptions {
  /// Receipt polling of the writes (2 s ticks, 120 s at most).
  ReceiptPolling receipts;
  /// How long a cached status answers without asking the contract.
  std::chrono::milliseconds cache_lifetime{std::chrono::seconds(60)};
  /// Most cached peers; storing one more drops the oldest stored.
  std::size_t cache_bound = 10'000;
  /// Time source of the cache (tests step it); null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class PeerManager {
 public:
  /// `NewPeerManager`: a client of `config.rpc_url` for the contract at
  /// `config.manage_peers_address`. `privateKey` is hexadecimal, optionally "0x"-prefixed;
  /// empty makes a read-only manager. Errors: "failed to connect to blockchain: %w",
  /// "failed to parse ManagePeers ABI: %w".
  static Result<std::unique_ptr<PeerManager>> NewPeerManager(const Context& ctx, const ChainConfig& config,
                                                             std::string privateKey,
                                                             PeerManagerOptions options = {});

  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  /// Cached status read: a cached entry answers without a chain request.
  Result<PeerStatus> CheckPeerStatus(const Context& ctx, std::string_view peerId);
  /// The same read, neither consulting nor filling the cache.
  Result<PeerStatus> CheckPeerStatusDirect(const Context& ctx, std::string_view peerId);
  /// `CheckPeerStatus` == 1.
  Result<bool> IsPeerBlacklisted(const Context& ctx, std::string_view peerId);

  /// Signed writes; each waits for its receipt. A reverted blacklist write fails with
  /// "transaction failed - check if wallet is nodeManager", a reverted `SetNodeManager`
  /// with "transaction failed - check if wallet is contract owner"; the cache is then
  /// unchanged. On success the blacklist writes store 1 or 0 for the peer.
  Status AddToBlacklist(const Context& ctx, std::string_view peerId);
  Status RemoveFromBlacklist(const Context& ctx, std::string_view peerId);
  Status SetNodeManager(const Context& ctx, std::string_view address);

  /// EIP-55 text of the node manager / owner.
  Result<std::string> GetNodeManager(const Context& ctx);
  Result<std::string> GetOwner(const Context& ctx);

  void InvalidatePeerCache(std::string_view peerId);
  void ClearCache();
  /// Ends the manager: cancels its context and closes its client.
  void Stop();

  [[nodiscard]] const Context& context() const noexcept { return ctx_; }

 private:
  PeerManager(std::shared_ptr<RpcClient> client, const Address& contract, abi::Contract abi, std::string key,
              Context ctx, PeerManagerOptions options);

  Result<PeerStatus> read_status(const Context& ctx, std::string_view peerId);
  Result<std::string> read_address(const Context& ctx, std::string_view method);
  enum class Write { Add, Remove, SetManager };
  Status write(const Context& ctx, Write kind, std::string_view arg);

  std::shared_ptr<RpcClient> client_;
  Address contract_address_;
  abi::Contract contract_abi_;
  std::string private_key_;
  using Time = std::chrono::steady_clock::time_point;
  // One peer's slot. A slot without status is a mark left by a write or an invalidation:
  // it answers nothing and only keeps older misses from storing.
  struct CacheEntry {
    std::optional<PeerStatus> status;
    Time expires;
    std::uint64_t generation = 0;  // `cache_generation_` when the slot was set
    std::list<std::string>::iterator order;
  };
  Time now() const;
  // Sets the slot of `peerId` (status_cache_mu_ held for writing): replaces it, or adds
  // it as the newest and drops the oldest beyond the bound.
  void put_locked(std::string_view peerId, std::optional<PeerStatus> status);

  std::map<std::string, CacheEntry, std::less<>> status_cache_;
  std::list<std::string> cache_order_;  // oldest first
  std::uint64_t cache_generation_ = 0;  // advanced by every store, mark and clear
  std::uint64_t cleared_at_ = 0;        // generation of the last `ClearCache`
  std::shared_mutex status_cache_mu_;
  Context ctx_;
  PeerManagerOptions options_;
};

}  // namespace quorvane::chain
