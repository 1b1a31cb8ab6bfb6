#pragma once
// BootnodePool: the bootnodes published in DNS, split by capability, and the rules that
// pick the bootnode for a request.
//
// The pool is filled from TXT records at "_dnsaddr." + the discovery domain. Each record
// is "dnsaddr=" + a multiaddress whose last protocol component is "/p2p/" + the
// bootnode's peer ID, optionally followed by capability components in any order, which
// may repeat: "/d" (domain-capable: takes domain registrations and deletions) and "/m"
// (may manage peers: takes ban and unban requests).
//
// Three lists, each sorted ascending by the base58 text of the peer ID: `members` (every
// record with a valid peer ID), `domainCapable` and `managePeersCapable` (sub-lists).
// Duplicates are kept: two records naming one peer give two entries. Every node that sees
// the same records computes the same lists, which is how a client's choice of bootnode
// for a name and that bootnode's own check agree.
//
// Every selector returns an empty PeerId ("none") when it has nothing to give.
//
// Thread-safety: every method may be called from any thread. Selectors take the pool's
// read lock (`GetAvailableBootnodeForAdmin` the write lock, as it advances its counter);
// the idle-first selectors consult the busy check while holding the pool lock, so the
// lock order is pool, then bootnode activities. `Refresh` does its DNS and HTTP work
// outside the lock and swaps in its complete result; of two overlapping refreshes the
// later swap wins.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/base/system_settings.h"
#include "p2p/ids/peer_id.h"
#include "util/error.h"

namespace quorvane::node {

/// One discovery record, parsed.
struct BootnodeTXTRecord {
  /// The multiaddress text after "dnsaddr=", capability components included.
  std::string address;
  p2p::PeerId peerID;
  bool domainCapable = false;
  bool managePeersCapable = false;
};

/// The outcome of parsing one record text.
struct BootnodeTXTParse {
  /// Set for a well-formed record.
  std::optional<BootnodeTXTRecord> record;
  /// Set when the record has the right shape but its peer ID text does not decode.
  std::optional<Error> peerIDError;
  /// The peer ID text as found in the record (set whenever `peerIDError` is).
  std::string peerIDText;
};

/// Parses a record text exactly as received (no trimming). Malformed records (no
/// "dnsaddr=" prefix, no "/p2p/", more than one "/p2p/" as in relayed addresses, nothing
/// after "/p2p/") give neither a record nor an error. After the peer ID, every
/// "/"-separated part that is exactly "d" or "m" sets its flag; other parts are ignored.
BootnodeTXTParse ParseBootnodeTXTRecord(std::string_view text);

/// Cuts an address after the component that follows "/p2p/" (the peer ID):
/// ".../p2p/ID/d/m" gives ".../p2p/ID". Text without "/p2p/" comes back unchanged.
std::string StripCapabilitySuffixes(std::string_view address);

/// 32-bit FNV-1a of `key`'s bytes (offset basis 2166136261, prime 16777619).
[[nodiscard]] constexpr std::uint32_t fnv1a32(std::string_view key) noexcept {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

class BootnodePool {
 public:
  /// Fetches the TXT record texts of a DNS name; an empty list is no error.
  using TXTLookup = std::function<Result<std::vector<std::string>>(const std::string& name)>;
  /// True when the bootnode (base58 peer ID) is busy with an operation.
  using BusyCheck = std::function<bool(const std::string& peerID)>;

  struct Options {
    /// Standard DNS. Default: `LookupTXT` through the settings' resolver, 30 s deadline.
    TXTLookup dnsLookup;
    /// The fallback. Default: `LookupTXTviaDOH` with the settings.
    TXTLookup dohLookup;
    /// Default: `GetBootnodeActivity` of the process-wide activity map has a record.
    BusyCheck isBusy;
  };

  /// An empty pool; no lookup yet. The records live at "_dnsaddr." +
  /// `settings.discoveryDomain`; when that is empty `Refresh` looks nothing up and fails
  /// with "bootnode discovery domain is not set". Empty callbacks of `options` get their
  /// defaults from `settings`.
  BootnodePool(const SystemSettings& settings, Options options);
  BootnodePool(const BootnodePool&) = delete;
  BootnodePool& operator=(const BootnodePool&) = delete;

  /// Re-reads the records and replaces the three lists whole; `adminRoundRobin` keeps its
  /// value. Standard DNS first; when it fails or gives no record, logs
  /// "[BOOTNODE POOL] Standard DNS failed (%v), trying DNS-over-HTTPS fallback..." and
  /// asks DoH. When both fail the lists stay and the error is
  /// "DNS lookup failed for %s (both standard and DOH): %w". Logs each discovered
  /// bootnode and the totals. Records that are all malformed empty the pool (success).
  Status Refresh();

  /// Hash slot of `key` in `domainCapable`.
  p2p::PeerId GetAssignedBootnode(std::string_view key) const;
  /// Idle-first walk over `domainCapable` from the domain's hash slot: the first entry
  /// that is not busy, or the slot's entry when all are busy.
  p2p::PeerId GetAvailableBootnodeForDomain(std::string_view domain) const;
  /// Successor of `current` in `domainCapable` (wrapping); the first entry when current is
  /// not listed; none with fewer than two entries.
  p2p::PeerId GetNextDomainCapableBootnode(const p2p::PeerId& current) const;
  int DomainCapableSize() const;
  /// Round robin over `managePeersCapable` with the idle-first walk: each call with a
  /// non-empty list advances the counter once and starts one entry further.
  p2p::PeerId GetAvailableBootnodeForAdmin(std::string_view key = {});
  int ManagePeersCapableSize() const;
  /// Hash slot of the table ID in `members`.
  p2p::PeerId GetAssignedBootnodeForGame(std::string_view tableID) const;
  /// Successor of `current` in `members`; the table ID plays no part.
  p2p::PeerId GetNextBootnodeForGame(std::string_view tableID, const p2p::PeerId& current) const;
  /// Hash slot of `key` in `members`.
  p2p::PeerId GetAssignedBootnodeForPeer(std::string_view key) const;
  /// Successor of `current` in `members`.
  p2p::PeerId GetNextBootnode(const p2p::PeerId& current) const;
  /// A copy of `members` in its sorted order.
  std::vector<p2p::PeerId> GetAllBootnodes() const;
  int Size() const;
  /// True when `id` equals a member (raw ID bytes).
  bool Contains(const p2p::PeerId& id) const;
  bool IsBootnode(const p2p::PeerId& id) const { return Contains(id); }

 private:
  p2p::PeerId idleFirst(const std::vector<p2p::PeerId>& list, std::size_t start) const;

  std::string discoveryDomain_;
  TXTLookup dnsLookup_;
  TXTLookup dohLookup_;
  BusyCheck isBusy_;

  mutable std::shared_mutex mu_;
  std::vector<p2p::PeerId> members_;
  std::vector<p2p::PeerId> domainCapable_;
  std::vector<p2p::PeerId> managePeersCapable_;
  std::uint32_t adminRoundRobin_ = 0;
};

/// Makes a pool with the settings' discovery domain and the default lookups, runs
/// `Refresh` once and returns the pool; a failed refresh is logged
/// "[BOOTNODE POOL] Initial refresh failed: %v" and the empty pool returned. Never fails.
std::shared_ptr<BootnodePool> NewBootnodePool(const SystemSettings& settings);
/// The same with explicit options (tests, or a node that supplies its own lookups).
std::shared_ptr<BootnodePool> NewBootnodePool(const SystemSettings& settings, BootnodePool::Options options);

}  // namespace quorvane::node
