#pragma once
// Node: the one central object of a running process.
//
// `New` (construction.h) builds it; `Close` stops it (the program keeps one until it
// exits, tests build and close many in one process). It owns
// the libp2p host, the DHT, the pubsub instance, every manager and all shared in-memory
// state. The features of the node read and write its fields directly and add their own
// methods, each feature in its own .cpp file; the fields are therefore public.
//
// Locking rules:
// - Fields marked "set once" are written by `New` before the node is handed out and are
//   read afterwards without a lock.
// - Every other group of fields has its own lock, declared just before the group; readers
//   take the shared side, writers the exclusive side, and a lock is held only for the read
//   or change of its own fields, never across a network call.
// - Lock order: the bootnode pool's lock before the bootnode-activity lock; `domainMu`
//   before `knownPeersMu`. The domain registry's change callback takes `domainMu` for
//   writing, so nothing calls the registry's AddLocalDomain/RemoveLocalDomain while it
//   holds `domainMu`.
// - Lock order: `roomRegistryMu` before `subAdminsMu` (a room deletion asks the
//   sub-administrator test while it holds the registry).
//
// The accessors below take no lock unless they say so. All methods are thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node/core/bounded_queue.h"
#include "node/core/keyed_mutex.h"
#include "node/core/message_notifier.h"
#include "node/messaging/records.h"
#include "node/names/domain_client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane {
class TaskGroup;
}

namespace quorvane::p2p {
class Host;
class PubSub;
class Topic;
class Subscription;
class TurnServer;
class PeerId;
class Dht;
class Stream;
struct JsonRequest;
}  // namespace quorvane::p2p

namespace quorvane::chain {
struct WalletInfo;
class PeerManager;
}  // namespace quorvane::chain

namespace quorvane::games {
struct PokerMessage;
}

namespace quorvane::node {

class BootnodePool;
struct SystemSettings;
struct RoomWithPeers;
class DomainRegistry;
class BlockchainSyncer;
class TransactionsManager;
class NotificationsManager;
class CallManager;
struct CallSignal;
class TunManager;
class HTTPProxy;
struct DomainPaymentRecord;
class DMState;
namespace games {
class Manager;
}

/// The peer ID text of a bootstrap address: the part after "/p2p/" when the address holds
/// "/p2p/" exactly once and something follows it.
std::optional<std::string> bootstrapPeerIDText(std::string_view addr);

/// Routing discovery over the DHT: built with the node, used by no feature.
struct RoutingDiscovery {
  std::shared_ptr<p2p::Dht> dht;
};

/// Capacity of the room message queue `msgCh`.
inline constexpr std::size_t kMessageQueueCapacity = 256;
/// Capacity of the node's own log ring.
inline constexpr std::size_t kNodeLogLines = 1000;

class Node {
 public:
  Node();
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- Accessors used by every subsystem --------------------------------------------

  /// The host's own peer identity as base58 text; empty when the node has no host.
  [[nodiscard]] std::string PeerID() const;

  /// The bootnode that relays, registry and administrator requests go to: the first
  /// member of the bootnode pool (base58 order) when it has any, else the first entry of
  /// `BootnodePeerIDs` (its decoding error is returned), else "no bootnodes available".
  [[nodiscard]] Result<p2p::PeerId> GetFirstBootnode() const;

  /// True when `peerId` decodes to a member of the bootnode pool, or equals one of
  /// `BootnodePeerIDs` exactly.
  [[nodiscard]] bool IsBootnodePeer(std::string_view peerId) const;

  /// The node's EVM wallet. Valid for every node built by `New`.
  [[nodiscard]] const chain::WalletInfo& GetWallet() const;

  /// Installs the optional UI hook (under the write lock of `mu`).
  void SetMessageNotifier(std::shared_ptr<MessageNotifier> notifier);
  /// The installed hook, or null (under the read lock of `mu`).
  [[nodiscard]] std::shared_ptr<MessageNotifier> GetMessageNotifier() const;

  /// Stops the node: its protocols are no longer answered, its tasks are cancelled and
  /// waited for (`kCloseTimeout` at most), then the contract writer,
  /// the virtual LAN and the host are closed. Idempotent; the destructor calls it. Must
  /// not be called from one of the host's callbacks. HTTP servers built on the node are
  /// their owner's to stop first.
  Status Close();
  /// How long `Close` waits for running tasks.
  static constexpr std::chrono::seconds kCloseTimeout{5};

  // ---- Addresses (node/core/addresses.cpp) --------------------------------------------

  /// Every address the host reports for itself, in its order, each + "/p2p/" + own ID.
  [[nodiscard]] std::vector<std::string> Addrs() const;
  /// The host's addresses less IPv4 loopback, plus the public address when the public
  /// IP is known; no duplicates, no fixed order. Asks the IP echo services on each call.
  [[nodiscard]] std::vector<std::string> ReachableAddrs() const;
  /// The host's public addresses, or the public IP with the listen port.
  [[nodiscard]] std::vector<std::string> PublicAddrs() const;
  /// The public IP from the IP echo services, or empty. Never cached.
  [[nodiscard]] std::string getPublicIP() const;
  /// Connected peers (bootnodes) or the presence set (others), less bootnodes and self.
  [[nodiscard]] std::vector<std::string> Peers() const;

  // ---- Connections (node/bootnet/connect.cpp) -----------------------------------------

  /// Connects to the peer of `addr` (a multiaddress ending in "/p2p/" + ID); success at
  /// once for the own ID. When the direct dial fails, an ordinary node tries a circuit
  /// through its first bootnode (15 s at most) if it holds a direct connection to it.
  /// Errors: the parse error, "direct and relay connections failed: %w",
  /// "connection failed and relay unavailable".
  Status connect(const Context& ctx, const std::string& addr);
  /// `connect` with its log lines; errors "failed to connect to peer: %w".
  Status ConnectPeer(const Context& ctx, const std::string& addr);
  /// Dials a private peer; a bare IPv4 address stands for "/ip4/<ip>/tcp/54545".
  Status connectToPrivatePeer(const Context& ctx, const std::string& addr);

  // ---- Own domain (node/names/own_domain.cpp) -----------------------------------------

  /// `myDomain` under the read lock of `domainMu`, suffix included.
  [[nodiscard]] std::string MyDomain() const;
  /// `myDomain` without its ".tovr" suffix; empty when the node has no name.
  [[nodiscard]] std::string GetMyRegisteredDomain(const Context& ctx) const;
  /// A fresh map from registered name to its owner's peer ID: the domain registry's
  /// cache when the node has a registry, else the legacy name map.
  [[nodiscard]] std::unordered_map<std::string, std::string> ListDomains() const;
  /// The owner's peer ID of `name` (".tovr" added when missing): the registry's cache
  /// first, then the legacy map. Never asks the network. Error: "domain not found: %s".
  [[nodiscard]] Result<std::string> ResolveDomain(std::string_view name) const;

  // ---- Name system (node/names/) --------------------------------------------------------
  // Domain requests (domain_requests.cpp), the bootnodes' domain service
  // (domain_service.cpp), domain gossip (domain_gossip.cpp), own-name state
  // (domain_state.cpp).

  /// A "list", "resolve", "register", "delete" or "admin-delete" request through the
  /// bootnode assigned to `domain` (in-process when that is this bootnode), with the
  /// retries and failover of `runDomainRequest`. A successful own "register" or "delete"
  /// updates the own-name state and files. Waits follow `ctx`.
  Result<DomainReply> SendDomainRequest(const Context& ctx, const std::string& op, const std::string& domain);
  /// One exchange with one bootnode (reply read within `ctx`, 30 s for reads, one value of
  /// at most 1 MiB), with the own-name bookkeeping after a successful register or delete.
  Result<DomainReply> sendDomainRequestToBootnode(const Context& ctx, const std::string& bootnode,
                                                  const std::string& op, const std::string& domain);
  /// "admin-delete" of the label (a trailing ".tovr" is stripped).
  Status AdminUnregisterDomain(const Context& ctx, std::string_view domain);
  /// The local register and delete of a bootnode without a contract writer: legacy map
  /// and own-name files only. Errors "invalid domain format: %s", "domain already
  /// registered: %s", "cannot delete: not owner or not found".
  Status RegisterDomain(std::string_view label);
  Status DeleteDomain(std::string_view label);
  /// name → {"peerId", "evmAddress", and with a registry "timestamp"}.
  [[nodiscard]] std::map<std::string, std::map<std::string, std::string>> ListDomainsWithWallets() const;

  /// "/quorvane/domain/1.0.0" on bootnodes: one `DomainRequest`, one `DomainResponse`.
  std::optional<std::string> handleDomainStream(p2p::JsonRequest req);
  /// "/quorvane/domainsync/1.0.0" on bootnodes.
  std::optional<std::string> handleDomainSync(p2p::JsonRequest req);

  // ---- Websites over P2P ------------------------------------------------------------------
  /// "/quorvane/http/1.0.0": one `PeerHTTPRequest`, answered with a file of `www`.
  std::optional<std::string> handleHTTPRequest(p2p::JsonRequest req);
  /// "/quorvane/httprelay/1.0.0" on bootnodes: forwards one `HTTPRelayRequest` to its target.
  std::optional<std::string> handleHTTPRelay(p2p::JsonRequest req);
  /// bookmarks.json: the bookmarked sites in the order added. A missing file is an empty
  /// list; changes are serialised by `bookmarksMu`, so none is lost.
  Result<std::vector<std::string>> GetBookmarks(const Context& ctx) const;
  Status AddBookmark(const Context& ctx, const std::string& domain);
  Status DeleteBookmark(const Context& ctx, const std::string& domain);
  mutable std::mutex bookmarksMu;
  /// Registers `domain` (label or whole name) for `requester`: name rule, guard, then
  /// the contract write (with a writer) or the legacy map (without); the requester's
  /// older names go only after success.
  Status RegisterDomainForPeerWithEthAddr(const std::string& domain, const std::string& requester,
                                          const std::string& ethAddr);
  /// Deletes `domain` for its owner `requester`, or for anyone with `adminMode`.
  Status deleteDomainForPeerInternal(const std::string& domain, const std::string& requester, bool adminMode);
  /// Legacy-map registration for a peer (no caller in the node). Errors "invalid domain
  /// format: %s", "domain already registered: %s", "peer already has domain registered:
  /// %s (delete it first with 'deldomain %s')".
  Status RegisterDomainForPeer(const std::string& label, const std::string& peerId);
  /// `deleteDomainForPeerInternal` as owner / as administrator (no caller in the node).
  Status DeleteDomainForPeer(const std::string& domain, const std::string& peerId);
  Status DeleteDomainAsAdmin(const std::string& domain);

  /// Pushes the name list to every connected peer, `priority` first (bootnodes only).
  void broadcastDomainsNow(const std::string& priority);
  /// Pushes every 10 s until `ctx` ends.
  void periodicDomainGossip(const Context& ctx);
  /// "/quorvane/domaingossip/1.0.0" on every node.
  std::optional<std::string> handleDomainGossip(p2p::JsonRequest req);
  /// Starts the bootnode's first push, 5 s from now.
  void startStartupDomainPush();
  /// Removes mydomain.json and writes domain_deleted, logging failures.
  void releaseOwnDomainFiles();

  // ---- Private-peers mode (node/bootnet/private_peers.cpp) ----------------------------

  /// {"enabled": bool, "peers": list or null, "tunEnabled": bool}, read afresh from
  /// settings.json and private_peers.json on every call. Never fails.
  [[nodiscard]] Result<json::Json> GetPrivatePeersSettings(const Context& ctx) const;
  /// Stores the switches in settings.json (other keys kept) and the list in
  /// private_peers.json, then switches the mode: turning it on drops the bootnodes and
  /// every peer and dials the list; turning it off drops every peer and redials the
  /// start-up bootstrap list. Dial failures are only logged.
  Status SavePrivatePeersSettings(const Context& ctx, bool enabled, const json::Json& peers, bool tunEnabled);
  /// Closes every connection to each bootnode of `BootnodePeerIDs` (nothing on a bootnode).
  void disconnectFromBootnode(const Context& ctx);
  /// Closes every connection to every connected peer but the node itself.
  void disconnectFromAllPeers(const Context& ctx);
  /// Every 2 s while the mode is on, closes the connections to every peer not listed by ID.
  void enforcePrivatePeersMode(const Context& ctx);

  // ---- UI stores (node/ui/stores.cpp) ---------------------------------------------------
  // JSON objects in the data directory, two-space indented, mode 0644, replaced atomically.
  // A missing file gives the store's default; an unreadable or undecodable one an error.

  [[nodiscard]] Result<json::Json> GetProfile(const Context& ctx) const;
  Status SaveProfile(const Context& ctx, const json::Json& profile);
  /// settings.json; a missing file gives {"privatePeersEnabled": false}.
  [[nodiscard]] Result<json::Json> GetSettings(const Context& ctx) const;
  Status SaveSettings(const Context& ctx, const json::Json& settings);
  /// notification_settings.json; a missing file gives the three "20.mp3" defaults.
  [[nodiscard]] Result<json::Json> GetNotificationSettings(const Context& ctx) const;
  Status SaveNotificationSettings(const Context& ctx, const json::Json& settings);

  // ---- Self-update and restart (node/ui/update.cpp) -------------------------------------

  /// Creates version.json with "1.0.0.1" when it is missing.
  void initializeVersion();
  /// {"success": true, "updateAvailable", "currentVersion", "latestVersion",
  /// "releaseNotes"}, or "updateAvailable": false with an "error". Never fails.
  [[nodiscard]] Result<json::Json> CheckForUpdates(const Context& ctx);
  /// Downloads, verifies and keeps the program as the executable + ".new"; one download
  /// at a time ("update download already in progress" for a second).
  Status DownloadUpdate(const Context& ctx);
  [[nodiscard]] std::int64_t GetDownloadProgress() const;
  /// Installs a verified ".new", starts the program again with this process's arguments
  /// and ends the process. Never returns.
  [[noreturn]] void Restart();

  // ---- Administration state (node/admin/admin_state.cpp) ------------------------------

  [[nodiscard]] std::unordered_map<std::string, bool> GetPageVisibility() const;
  [[nodiscard]] std::vector<std::string> GetSubAdmins() const;
  [[nodiscard]] std::unordered_map<std::string, std::string> GetBootnodeAliases() const;
  [[nodiscard]] bool IsSubAdmin(std::string_view peerId) const;
  /// True when `peerId` equals the main administrator's peer ID (the system setting, as
  /// text; an empty setting matches nobody) or `IsSubAdmin` holds for it.
  [[nodiscard]] bool IsAdminOrSubAdmin(std::string_view peerId) const;
  [[nodiscard]] bool IsPeerBanned(std::string_view peerId) const;
  /// Reads the ban topic until `ctx` ends or the subscription is cancelled.
  void handleBanGossip(const Context& ctx, std::shared_ptr<p2p::Subscription> sub);

  // ---- Moderation (node/admin/bans.cpp, ban_status.cpp, contract_console.cpp) ----------
  // Bans are blacklist entries of the peer-management contract, written by bootnodes
  // whose wallet is its node manager. Ordinary nodes forward requests to such a bootnode.

  /// Bans or unbans in place on a bootnode; elsewhere asks the administration bootnode
  /// and returns its answer (its error text exactly as received).
  Status BanPeer(const std::string& peerId);
  Status UnbanPeer(const std::string& peerId);
  Status executeBanPeer(const std::string& peerId);
  Status executeUnbanPeer(const std::string& peerId);
  std::optional<std::string> handleAdminBanRequest(p2p::JsonRequest req);
  void sendBanNotification(const std::string& peerId);
  void broadcastBanGossip(const std::string& peerId, bool ban);
  std::optional<std::string> handleBanNotification(p2p::JsonRequest req);
  /// The own ban flag (memory only).
  [[nodiscard]] bool IsSelfBanned() const;
  /// Reads the own status from the contract (never the cache) and sets the flag; a
  /// failed read leaves the flag alone.
  Result<bool> CheckSelfBanStatus(const Context& ctx);
  /// The periodic own check: 3 s after start, then every 10 s, never overlapping.
  void startBanStatusChecker(const Context& ctx);
  void performBanCheck();

  /// Contract console: `contract` "managePeers" selects the peer-management contract,
  /// anything else the domain registry.
  Result<json::Json> CallContractRead(const std::string& function, const json::Json& args,
                                      const std::string& contract);
  Result<json::Json> CallContractWrite(const std::string& function, const json::Json& args,
                                       const std::string& contract);
  Result<json::Json> callManagePeersRead(const std::string& function, const json::Json& args);
  Result<json::Json> callManagePeersWrite(const std::string& function, const json::Json& args);
  /// Registry writes on a bootnode, through its contract writer.
  Result<json::Json> executeContractWrite(const std::string& function, const json::Json& args);
  std::optional<std::string> handleAdminContractWrite(p2p::JsonRequest req);

  // ---- Bootnode network (node/bootnet/) ------------------------------------------------
  // Known peers (known_peers.cpp), the peer registry (peer_registry.cpp), connection
  // upkeep (upkeep.cpp), new-peer gossip (peer_gossip.cpp), bootnode state gossip
  // (state_gossip.cpp), presence (presence.cpp) and own peer information (peer_info.cpp).
  // Handlers are given the first JSON value of their stream; pushes get no answer (the
  // stream is closed once the value is applied). Periodic loops run until `ctx` ends.

  /// Records a peer learned from the network and saves peers.json; nothing happens in
  /// private-peers mode, for bootnodes and for the own ID.
  void addKnownPeerWithDomain(const std::string& peerId, const std::vector<std::string>& addrs,
                              const std::string& domain);

  std::optional<std::string> handlePeerRegistry(p2p::JsonRequest request);
  /// Registers with the first bootnode (success at once on a bootnode).
  Status registerWithBootnode(const Context& ctx);
  /// Fetches the first bootnode's registry into the known peers and the peerstore.
  Result<std::vector<std::string>> fetchPeersFromBootnode(const Context& ctx);

  void connectToKnownPeers(const Context& ctx);
  void periodicPeerReconnect(const Context& ctx);
  void monitorBootnodeConnection(const Context& ctx);

  void gossipNewPeer(const std::string& peerId, const std::vector<std::string>& addrs);
  void gossipDomainsToNewPeer(const std::string& peerId);
  void gossipPeersToNewPeer(const std::string& peerId);
  std::optional<std::string> handlePeerGossip(p2p::JsonRequest request);
  std::optional<std::string> handlePeersGossip(p2p::JsonRequest request);

  void periodicRoomGossip(const Context& ctx);
  void periodicPageVisibilityGossip(const Context& ctx);
  void periodicSubAdminGossip(const Context& ctx);
  void periodicBootnodeAliasGossip(const Context& ctx);
  std::optional<std::string> handleRoomGossip(p2p::JsonRequest request);
  std::optional<std::string> handlePageVisibilityGossip(p2p::JsonRequest request);
  std::optional<std::string> handleSubAdminGossip(p2p::JsonRequest request);
  std::optional<std::string> handleBootnodeAliasGossip(p2p::JsonRequest request);

  void gossipPeerStatus(const std::string& peerId, bool online);
  void periodicOnlineStatusGossip(const Context& ctx);
  std::optional<std::string> handlePeerStatusGossip(p2p::JsonRequest request);
  std::optional<std::string> handleOnlineStatusSync(p2p::JsonRequest request);
  void expireOnlinePeers(const Context& ctx);
  /// Drops reports older than 15 s and rebuilds `onlinePeers`; `onlinePeersMu` held for writing.
  void rebuildOnlinePeersLocked(SysTime now);

  void updateAndGossipOwnPeerInfo(const std::string& name);
  std::optional<std::string> handlePeerInfoGossip(p2p::JsonRequest request);

  // ---- Wallet: transfer notices and domain payments (node/wallet/) ---------------------
  // Transfer notices (transfer_notices.cpp): the sender's notice to the recipient, direct
  // or through the first bootnode; outcomes are only logged. Domain payments
  // (domain_payments.cpp): the buyer's notice to one bootnode, the bootnode's orders and
  // the administrators' pull. Every exchange has a deadline (10 s per stream open).

  /// Finds the peer whose wallet is `toAddress` (any letter case) and sends it the notice
  /// of a transfer made at `when`; blocking, run as a background task.
  void gossipTransactionToRecipient(const std::string& toAddress, const std::string& amount,
                                    const std::string& txHash, const std::string& message, SysTime when);
  /// Has the first bootnode relay `notice` to `targetPeerId`. Errors: "no bootnode
  /// available for relay: %w", "failed to open relay stream: %w", "failed to send relay
  /// request: %w", "failed to decode relay response: %w", "relay failed: %s".
  Status SendTransactionViaRelay(const std::string& targetPeerId, const json::Record& notice);
  std::optional<std::string> handleTransactionNotification(p2p::JsonRequest req);
  std::optional<std::string> handleTransactionRelay(p2p::JsonRequest req);

  /// Hands the notice to the first bootstrap bootnode that stores it. Error:
  /// "failed to store domain payment: all bootnodes failed".
  Status SendDomainPaymentNotification(const std::string& domain, const std::string& txHash, std::int64_t amount);
  std::optional<std::string> handleDomainPaymentNotification(p2p::JsonRequest req);
  std::optional<std::string> handleDomainPaymentSync(p2p::JsonRequest req);
  /// Stores one order first in domainpayments.json unless its tx hash is there already.
  Status storeDomainPayment(const std::string& domain, const std::string& buyerPeerId, const std::string& buyerWallet,
                            const std::string& txHash, std::int64_t amount, std::int64_t timestamp);
  /// The orders of domainpayments.json; a missing or undecodable file is empty.
  [[nodiscard]] std::vector<DomainPaymentRecord> loadStoredDomainPayments() const;
  /// Every bootstrap bootnode's orders with a timestamp above `since`, each tx hash once
  /// (the earlier bootnode's copy wins). A bootnode that fails is skipped.
  std::vector<DomainPaymentRecord> SyncDomainPaymentsFromBootnodes(std::int64_t since);
  // ---- Poker tables over the network (node/games/) ----------------------------------------
  // The authority of a table alone changes its seats and game and sends snapshots; every
  // other node applies them. Sends never wait for delivery and hold no lock.

  [[nodiscard]] bool IsTableAuthority(std::string_view tableID) const;
  [[nodiscard]] std::string GetTableAuthorityID(std::string_view tableID) const;
  /// The bootnode pool's pick for the table, recorded as its authority when held here.
  std::string AssignTableToBootnode(std::string_view tableID);
  [[nodiscard]] std::string GetDomainByPeerID(std::string_view peerID) const;
  [[nodiscard]] bool IsTableCreator(std::string_view tableID) const;
  [[nodiscard]] std::string GetTableCreatorID(std::string_view tableID) const;

  void BroadcastPokerMessage(const quorvane::games::PokerMessage& message);
  Status SendPokerMessageToPeer(std::string_view peerID, const quorvane::games::PokerMessage& message);
  void BroadcastPokerTableCreated(std::string_view tableID, std::string_view name, std::int64_t smallBlind,
                                  std::int64_t bigBlind, std::int64_t minBuyIn, std::int64_t maxBuyIn,
                                  std::int64_t maxPlayers);
  void BroadcastPokerTableJoined(std::string_view tableID, std::int64_t seat, std::int64_t buyIn);
  void BroadcastPokerTableLeft(std::string_view tableID);
  void BroadcastPokerTableDeleted(std::string_view tableID);
  void BroadcastPokerAction(std::string_view tableID, std::string_view action, std::int64_t amount);
  /// One view per connected peer, delivered in order per (table, peer).
  void BroadcastPokerGameState(std::string_view tableID);
  void syncGameStateToBootnodes(std::string_view tableID);
  Status SendPokerStartRequest(std::string_view tableID, std::string_view authorityID);
  Status SendPokerActionRequest(std::string_view tableID, std::string_view authorityID, std::string_view action,
                                std::int64_t amount);
  /// Waits 3 s, deals the next hand or ends the game, and broadcasts the table's state.
  void startPokerNextHandTask(std::string_view tableID);

  void handlePokerMessage(p2p::Stream stream);
  /// Imports the tables of a bootnode's list that are not held here.
  void handlePokerTablesList(std::string_view sender, const quorvane::games::PokerMessage& message,
                             bool fromIncomingStream);
  void checkPokerTurnTimeouts(const Context& ctx);
  void periodicGamesSave(const Context& ctx, const std::string& dataDir);
  void RequestTablesFromBootnodes();

  // ---- Administration state, apply operations (node/admin/admin_apply.cpp) --------------
  // Each changes its map under its lock and rewrites its file (mode 0644).

  /// Sets every given page flag; pages not given keep theirs.
  void applyPageVisibility(const std::unordered_map<std::string, bool>& pages);
  /// The sub-administrator set becomes exactly `ids`.
  void applySubAdmins(const std::vector<std::string>& ids);
  /// The alias map becomes exactly `aliases`.
  void applyBootnodeAliases(const std::unordered_map<std::string, std::string>& aliases);
  /// Sets one page's flag.
  void SetPageVisibility(const std::string& page, bool visible);
  /// Adds (`isSubAdmin`) or removes the peer ID; removing an absent one still saves.
  void SetSubAdmin(const std::string& peerId, bool isSubAdmin);
  /// A non-empty alias sets it; an empty one deletes the entry.
  void SetBootnodeAlias(const std::string& peerId, const std::string& alias);

  // ---- Administrator commands (node/admin/admin_command.cpp) ----------------------------

  /// Bootnode side of "/quorvane/admin/1.0.0": one command in, one reply out. Rights come
  /// from the authenticated remote peer only. "update" and "restart" answer first and
  /// end the process 100 ms after the answer was handed back.
  std::optional<std::string> handleAdminCommand(p2p::JsonRequest req);

  // ---- Direct messages (node/messaging/dm_*.cpp, conversations.cpp) --------------------
  // A message counts as sent only once the receiver has it in its conversation file: the
  // receiver answers one ack on the dm protocol after the save, a relaying bootnode only
  // after the target's ack. Handlers take the sender from the stream's peer, trusting a
  // "from" of someone else only from a known bootnode.

  /// Sends `text` to `peerId` (directly, through the first bootnode, or racing both) and
  /// records it. Errors: "you must register a domain before sending private messages",
  /// "invalid peer ID: %w", the relay's errors, "failed to send message: direct: %v,
  /// relay: %v".
  Status SendDirect(const Context& ctx, const std::string& peerId, const std::string& text);
  /// One DMPayload on a direct stream, waiting for the receiver's ack within `ctx`.
  Status sendDirectStream(const Context& ctx, const p2p::PeerId& peer, const std::string& nick,
                          const std::string& text, const std::string& id);
  /// One DMRelayEnvelope to the first bootnode, waiting for its ack within `ctx`.
  Status sendViaRelay(const Context& ctx, const std::string& peerId, const std::string& text, const std::string& id);
  /// Appends a sent message to the conversation and saves it; a failed save is logged.
  void storeSentDM(const std::string& peerId, const std::string& text);
  /// Appends `m` to the conversation of `peerId` and saves it. On a failed save the
  /// message is taken out again and the save's error returned.
  Status appendDM(const std::string& peerId, const DMMessage& m, bool keepOnFailure);
  /// Brings dm/<peer ID>.json up to the conversation's state after the change whose
  /// ticket (`DMState::changed`) is given: writes it, or removes it when the
  /// conversation is gone. Returns the write's error.
  Status settleConversation(const std::string& peerId, std::uint64_t ticket);
  std::optional<std::string> handleDirectMessage(p2p::JsonRequest req);
  std::optional<std::string> handleRelayMessage(p2p::JsonRequest req);

  Status EditDMMessage(const std::string& peerId, std::int64_t index, const std::string& newText);
  Status DeleteDMMessage(const std::string& peerId, std::int64_t index);
  /// Announces a local edit or deletion to the peer (directly, else through a bootnode).
  Status SendDMEditDelete(const Context& ctx, const std::string& peerId, const std::string& action,
                          std::int64_t index, const std::string& newText);
  Status sendDMEditDeleteViaRelay(const Context& ctx, const std::string& peerId, const json::Record& payload);
  std::optional<std::string> handleDMEditDelete(p2p::JsonRequest req);
  std::optional<std::string> handleRelayDMEdit(p2p::JsonRequest req);

  [[nodiscard]] std::vector<DMMessage> GetDMs(const std::string& peerId) const;
  [[nodiscard]] std::unordered_map<std::string, std::vector<DMMessage>> GetPendingDMs() const;
  Status AcceptDMPeer(const std::string& peerId);
  Status DeleteDMConversation(const std::string& peerId);
  [[nodiscard]] bool IsAcceptedPeer(const std::string& peerId) const;
  /// One entry per conversation with unread received messages; "domain" left empty.
  [[nodiscard]] std::vector<DMNotification> GetDMNotifications() const;
  Status MarkDMsAsRead(const std::string& peerId);
  Status MarkAllDMsAsRead();

  /// The bookkeeping of the direct-message stores, made on first use.
  [[nodiscard]] DMState& dmState() const;

  // ---- Privacy settings (node/messaging/privacy.cpp) -----------------------------------

  [[nodiscard]] PrivacySettings GetPrivacySettings() const;
  /// Replaces the settings, saves them and, once saved, pushes them to the bootnodes in
  /// the background. A failed save is returned; the new settings stay in force.
  Status SetPrivacySettings(const PrivacySettings& settings);
  Status savePrivacySettingsToNode() const;
  [[nodiscard]] bool isMessageAllowedFrom(const std::string& peerId) const;
  [[nodiscard]] bool isCallAllowedFrom(const std::string& peerId) const;
  void SendPrivacySettingsToBootnodes();
  void broadcastPrivacySettings(std::shared_ptr<const NetworkPrivacySettings> record);
  std::optional<std::string> handlePrivacyUpdate(p2p::JsonRequest req);
  std::optional<std::string> handlePrivacyGossip(p2p::JsonRequest req);
  /// Whether the cached record of `peerId` accepts messages from this node (true without one).
  [[nodiscard]] Result<bool> CheckPeerPrivacy(const std::string& peerId) const;
  [[nodiscard]] std::unordered_map<std::string, std::shared_ptr<NetworkPrivacySettings>> GetAllPeersPrivacy() const;

  // ---- File transfer (node/messaging/files_*.cpp) ---------------------------------------
  // A file counts as sent once the receiver answered that it has all of it and recorded
  // it; the direct stream opens only over a full connection, else the bootnode relays.

  /// Errors: "invalid peer ID: %v", the write errors, the receiver's refusal, the relay's
  /// errors (ordinary nodes), "failed to connect to peer: %v" (bootnodes).
  Status SendFileTransfer(const Context& ctx, const std::string& peerId, const std::string& fileId,
                          const std::string& fileName, std::int64_t size, const std::string& mimeType,
                          std::string_view data);
  Status sendFileViaBootnode(const Context& ctx, const std::string& peerId, const std::string& fileId,
                             const std::string& fileName, std::int64_t size, const std::string& mimeType,
                             std::string_view data);
  void handleFileTransfer(p2p::Stream stream);
  void handleFileRelay(p2p::Stream stream);

  // ---- Nudges (node/messaging/nudges.cpp) ----------------------------------------------

  /// Errors: "you must register a domain before sending nudges", "can only nudge peers who
  /// have messaged you", "invalid peer ID: %w", the paths' errors.
  Status SendNudge(const Context& ctx, const std::string& peerId);
  std::optional<std::string> handleNudge(p2p::JsonRequest req);
  std::optional<std::string> handleNudgeRelay(p2p::JsonRequest req);
  /// Takes every queued nudge, oldest first.
  std::vector<NudgeEvent> DrainNudges();
  // ---- Call signalling (node/calls/call_transport.cpp) ---------------------------------

  /// `sendSignal`: direct over a full connection (the relay when that fails), else the
  /// direct-or-relay race. Success means written (directly) or acknowledged by the bootnode.
  Status sendCallSignal(const Context& ctx, const std::string& peerId, const CallSignal& signal);
  /// The two paths start their exchange in the bridge and return; `done` gets the
  /// outcome once, on a bridge thread (or before they return when nothing could start).
  void sendSignalDirect(const Context& ctx, const p2p::PeerId& peer, const CallSignal& signal,
                        std::function<void(Status)> done);
  void sendSignalViaRelay(const Context& ctx, const std::string& peerId, const CallSignal& signal,
                          std::function<void(Status)> done);
  std::optional<std::string> handleCallStream(p2p::JsonRequest req);
  std::optional<std::string> handleCallRelay(p2p::JsonRequest req);

  // Beyond the record: made by `dmState()` on first use.
  mutable std::once_flag dmStateOnce;
  mutable std::shared_ptr<DMState> dmStateHolder;
  // ---- Rooms (node/messaging/rooms*.cpp) ------------------------------------------------
  // Joined rooms live in `rooms` (lock `mu`), histories in `publicTalk`, the duplicate
  // filter in `seenRoomMsgs`; a bootnode keeps the registry in `roomRegistry` and
  // `roomCreators`. Readers, discovery, relay copies and fan-out copies run on `tasks`
  // under the node's scope, each network step with its own deadline.

  /// Joins and subscribes "tovr:" + room, starts its reader and (ordinary nodes) the
  /// registry join. Joining a joined room again succeeds and starts nothing. Errors: the
  /// missing-name text, the pubsub layer's join and subscribe errors; a failed subscribe
  /// leaves nothing behind.
  Status JoinRoom(const Context& ctx, const std::string& room);
  /// Stops the reader, ends the subscription, closes the topic and (ordinary nodes)
  /// deregisters in the background. Nothing happens for a room not joined.
  void LeaveRoom(const std::string& room);
  /// The joined rooms, in no particular order.
  [[nodiscard]] std::vector<std::string> Rooms() const;
  /// A copy of the room counts last gossiped by a bootnode.
  [[nodiscard]] std::unordered_map<std::string, int> GetAvailableRooms() const;
  /// Room -> member count: the own registry (bootnodes), else the first bootnode's, else
  /// the gossip cache. Never fails.
  Result<std::unordered_map<std::string, int>> ListAllRooms(const Context& ctx);
  /// The same with member IDs and creators (the gossip fallback has neither). Never fails.
  Result<std::vector<RoomWithPeers>> ListAllRoomsWithPeers(const Context& ctx);
  /// The room-message queue read by the console printer.
  BoundedQueue<Message>& Messages();
  /// A copy of the room's history, oldest first; empty for a room without one.
  [[nodiscard]] std::vector<RoomMessage> GetRoomMessages(const std::string& room) const;
  /// The duplicate filter's test-and-mark (10 s window).
  bool isRoomMsgSeen(const std::string& room, const std::string& from, const std::string& text);
  /// Files one message into the room's history and saves publictalk.json.
  void recordRoomMessage(const std::string& room, const std::string& from, const std::string& nick,
                         const std::string& text);
  /// Queues an incoming message for the console without waiting (dropped when full).
  void handOnRoomMessage(Message m);
  /// Publishes the node's own message, relays a copy through the first bootnode
  /// (ordinary nodes, in the background) and records it. Errors: the missing-name text,
  /// "room not joined: <room>".
  Status Send(const Context& ctx, const std::string& room, const std::string& text);
  /// Deletes a room from the registry (own one on a bootnode, else the first bootnode's)
  /// and, on an ordinary node, leaves it. Errors: "room not found", "only the room
  /// creator can delete this room", transport errors.
  Status DeleteRoom(const Context& ctx, const std::string& room);
  std::optional<std::string> handleRoomRegistry(p2p::JsonRequest req);
  std::optional<std::string> handleRoomMessageRelay(p2p::JsonRequest req);
  std::optional<std::string> handleRoomBroadcast(p2p::JsonRequest req);
  /// Writes rooms.json; nothing on an ordinary node. The caller holds `roomRegistryMu`.
  void saveRoomsToDisk();
  void discoverRoomPeers(const Context& ctx, const std::string& room);
  void notifyRoomLeave(const std::string& room);
  void sendRoomMessageViaRelay(const Context& ctx, const std::string& room, const std::string& nick,
                               const std::string& text);

  // ---- The record ------------------------------------------------------------------------
  // Declaration order follows the record's specified field order.

  // Identity, platform and configuration: set once.
  std::string dataDir;
  bool isBootnode = false;
  std::shared_ptr<p2p::Host> host;
  std::shared_ptr<p2p::PubSub> ps;
  std::shared_ptr<p2p::Dht> dht;
  std::shared_ptr<RoutingDiscovery> disc;
  std::string nick;

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Room> rooms;
  BoundedQueue<Message> msgCh{kMessageQueueCapacity};

  std::shared_ptr<DomainRegistry> domainRegistry;

  mutable std::shared_mutex domainMu;
  std::unordered_map<std::string, std::string> domains;
  std::string myDomain;
  bool domainDeleted = false;

  mutable std::shared_mutex roomRegistryMu;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>> roomRegistry;
  std::unordered_map<std::string, std::string> roomCreators;

  mutable std::shared_mutex availableRoomsMu;
  std::unordered_map<std::string, int> availableRooms;

  mutable std::shared_mutex pageVisibilityMu;
  std::unordered_map<std::string, bool> pageVisibility;

  mutable std::shared_mutex subAdminsMu;
  std::unordered_map<std::string, bool> subAdmins;

  mutable std::shared_mutex bootnodeAliasesMu;
  std::unordered_map<std::string, std::string> bootnodeAliases;

  mutable std::shared_mutex publicTalkMu;
  std::unordered_map<std::string, std::vector<RoomMessage>> publicTalk;

  mutable std::mutex seenRoomMsgsMu;
  std::unordered_map<std::string, SysTime> seenRoomMsgs;

  mutable std::shared_mutex peerRegistryMu;
  std::unordered_map<std::string, std::vector<std::string>> peerRegistry;

  mutable std::shared_mutex connectedPeersMu;
  std::unordered_map<std::string, bool> connectedPeers;

  mutable std::shared_mutex onlinePeersMu;
  std::unordered_map<std::string, bool> onlinePeers;
  std::unordered_map<std::string, SysTime> onlineLastSeen;

  mutable std::shared_mutex knownPeersMu;
  std::unordered_map<std::string, std::vector<std::string>> knownPeers;
  std::unordered_map<std::string, std::string> peerWallets;

  mutable std::shared_mutex dmStorageMu;
  std::unordered_map<std::string, std::vector<DMMessage>> dmStorage;

  mutable std::mutex nudgeMu;
  std::vector<NudgeEvent> pendingNudges;

  mutable std::shared_mutex downloadProgressMu;
  std::int64_t downloadProgress = 0;

  // Set once.
  std::vector<std::string> Bootstrap;
  std::vector<std::string> BootnodePeerIDs;
  std::shared_ptr<const chain::WalletInfo> wallet;
  std::shared_ptr<BlockchainSyncer> blockchain;
  std::shared_ptr<BootnodePool> bootnodePool;
  std::shared_ptr<TransactionsManager> transactions;
  std::shared_ptr<NotificationsManager> notifications;
  /// Set by `New`; the virtual-LAN start route may fill it later (see TunManager), so
  /// it is published atomically: read it with `load()`.
  std::atomic<std::shared_ptr<TunManager>> tunManager;
  /// Serialises the creation of `tunManager` by the start route (one manager per node).
  std::mutex tunInitMu;
  std::shared_ptr<CallManager> callManager;
  std::shared_ptr<chain::PeerManager> peerManager;

  bool bootnodeReachable = false;
  mutable std::shared_mutex bootnodeReachableMu;
  /// Set when a disconnection left no bootnode connected; the bootnode monitor's next
  /// pass clears it (see node/bootnet/upkeep.h).
  std::atomic<bool> bootnodesDropped{false};

  mutable std::shared_mutex isBannedMu;
  bool isBanned = false;

  // Set once.
  std::shared_ptr<p2p::Topic> banTopic;
  std::shared_ptr<p2p::Subscription> banSub;

  mutable std::shared_mutex logBufferMu;
  std::vector<std::string> logBuffer;

  mutable std::shared_mutex privacyMu;
  bool blockIncomingMessages = false;
  bool blockIncomingCalls = false;
  std::unordered_set<std::string> allowedMessagePeers;
  std::unordered_set<std::string> allowedCallPeers;

  mutable std::shared_mutex networkPrivacyMu;
  std::unordered_map<std::string, std::shared_ptr<NetworkPrivacySettings>> networkPrivacyCache;

  mutable std::shared_mutex allPeersPrivacyMu;
  std::unordered_map<std::string, std::shared_ptr<NetworkPrivacySettings>> allPeersPrivacy;

  // Set once.
  std::shared_ptr<games::Manager> gamesManager;
  std::shared_ptr<p2p::TurnServer> turnServer;
  std::string turnPublicIP;
  std::int64_t turnPort = 0;

  // Guarded by `mu`.
  std::shared_ptr<MessageNotifier> messageNotifier;

  // ---- Beyond the record -----------------------------------------------------------------

  /// The node's scope: a child of the context given to `New`, cancelled by `Close`. The
  /// scope of every task, stream and manager the node starts.
  Context ctx = Context::background();
  /// Every background task of the node runs here (loops, pushes, watchers). `Close`
  /// cancels it and waits for its tasks; tasks may therefore capture the Node itself.
  std::shared_ptr<TaskGroup> tasks;
  /// Outbound pushes (`queuePush`): a group of few threads in the node's scope, so the
  /// same threads, warm in the network bridge, carry every push. Null: pushes use
  /// `tasks`. `Close` closes it with `tasks`.
  std::shared_ptr<TaskGroup> pushTasks;
  /// The system settings the node was built with (network.json / environment).
  std::shared_ptr<const SystemSettings> settings;
  /// The listen port given to `New` (0 when it was not above 0).
  std::int64_t listenPort = 0;
  /// Inbound pushes of one sender on one protocol are applied one at a time, in the
  /// order they arrive (key: sender and protocol), so an older snapshot never lands
  /// after a newer one.
  KeyedMutex pushApplyLocks;
  /// Set once `Close` has begun.
  std::atomic<bool> closed_{false};

  // Rooms beyond the record. Test seams: `roomClock` (empty: the system clock) stamps
  // history entries and drives the duplicate filter; `roomSubscribeHook`, when set, runs
  // before each room subscription and its error counts as the subscription's.
  std::function<SysTime()> roomClock;
  std::function<Status(const std::string& room)> roomSubscribeHook;
  /// Serialises publictalk.json writes; with the versions below an older snapshot never
  /// lands after a newer one. `publicTalkVersion` is guarded by `publicTalkMu`.
  std::mutex publicTalkSaveMu;
  std::uint64_t publicTalkVersion = 0;
  std::uint64_t publicTalkSavedVersion = 0;

  // ---- Start-up loaders and stores --------------------------------------------------------

  void loadPrivacySettings();
  void loadRoomsFromDisk();
  void loadPageVisibilityFromDisk();
  void loadSubAdminsFromDisk();
  void loadBootnodeAliasesFromDisk();
  /// Known peers (peers.json): load into the maps, add the bootstrap bootnodes, save.
  void loadPeersFromDisk();
  void ensureBootnodeInPeers();
  void savePeersToDisk();
  /// The saved own name (mydomain.json), or empty; a file of another identity is ignored.
  std::string loadMyDomainFromDisk();
  /// Writes the legacy map to domains.json (flat form). The caller holds `domainMu`.
  void saveDomainsToDisk();
  /// "privatePeersEnabled" of settings.json (false when missing or not a bool).
  [[nodiscard]] bool checkPrivatePeersModeEnabled() const;

  // ---- Node log ring (node/core/log_ring.cpp) ------------------------------------------

  /// Empties `logBuffer` and appends the start line.
  void InitLogCapture();
  /// Appends captured text to `logBuffer`, keeping the last 1000 lines.
  void captureLog(std::string_view text);
};

}  // namespace quorvane::node
