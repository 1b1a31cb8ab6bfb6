#pragma once
// Node: the one central object of a running process.
//
// `New` (construction.h) builds exactly one and it lives until the process ends. It owns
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
//
// The accessors below take no lock unless they say so. All methods are thread-safe.

#include <chrono>
#include <cstdint>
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

namespace quorvane::node {

class BootnodePool;
struct SystemSettings;
class DomainRegistry;
class BlockchainSyncer;
class TransactionsManager;
class NotificationsManager;
class CallManager;
class TunManager;
class HTTPProxy;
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

  /// Stops the contract writer and the virtual LAN when present, then closes the host and
  /// returns the host's close error. Background tasks and HTTP servers keep running on
  /// the closed node; calls that need the host then fail with the host's errors.
  Status Close();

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

  // ---- Bootnode network (node/bootnet/) ------------------------------------------------
  // Known peers (known_peers.cpp), the peer registry (peer_registry.cpp), connection
  // upkeep (upkeep.cpp), new-peer gossip (peer_gossip.cpp), bootnode state gossip
  // (state_gossip.cpp), presence (presence.cpp) and own peer information (peer_info.cpp).
  // Stream handlers own their stream and never answer a push. Periodic loops run until
  // `ctx` ends.

  /// Records a peer learned from the network and saves peers.json; nothing happens in
  /// private-peers mode, for bootnodes and for the own ID.
  void addKnownPeerWithDomain(const std::string& peerId, const std::vector<std::string>& addrs,
                              const std::string& domain);

  void handlePeerRegistry(p2p::Stream stream);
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
  void handlePeerGossip(p2p::Stream stream);
  void handlePeersGossip(p2p::Stream stream);

  void periodicRoomGossip(const Context& ctx);
  void periodicPageVisibilityGossip(const Context& ctx);
  void periodicSubAdminGossip(const Context& ctx);
  void periodicBootnodeAliasGossip(const Context& ctx);
  void handleRoomGossip(p2p::Stream stream);
  void handlePageVisibilityGossip(p2p::Stream stream);
  void handleSubAdminGossip(p2p::Stream stream);
  void handleBootnodeAliasGossip(p2p::Stream stream);

  void gossipPeerStatus(const std::string& peerId, bool online);
  void periodicOnlineStatusGossip(const Context& ctx);
  void handlePeerStatusGossip(p2p::Stream stream);
  void handleOnlineStatusSync(p2p::Stream stream);
  void expireOnlinePeers(const Context& ctx);
  /// Drops reports older than 15 s and rebuilds `onlinePeers`; `onlinePeersMu` held for writing.
  void rebuildOnlinePeersLocked(SysTime now);

  void updateAndGossipOwnPeerInfo(const std::string& name);
  void handlePeerInfoGossip(p2p::Stream stream);

  // ---- Administration state, apply operations (node/admin/admin_apply.cpp) --------------
  // Each changes its map under its lock and rewrites its file (mode 0644).

  /// Sets every given page flag; pages not given keep theirs.
  void applyPageVisibility(const std::unordered_map<std::string, bool>& pages);
  /// The sub-administrator set becomes exactly `ids`.
  void applySubAdmins(const std::vector<std::string>& ids);
  /// The alias map becomes exactly `aliases`.
  void applyBootnodeAliases(const std::unordered_map<std::string, std::string>& aliases);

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
  /// Set by `New`; the virtual-LAN start route may fill it later (see TunManager).
  std::shared_ptr<TunManager> tunManager;
  std::shared_ptr<CallManager> callManager;
  std::shared_ptr<chain::PeerManager> peerManager;

  bool bootnodeReachable = false;
  mutable std::shared_mutex bootnodeReachableMu;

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
  /// The system settings the node was built with (network.json / environment).
  std::shared_ptr<const SystemSettings> settings;
  /// The listen port given to `New` (0 when it was not above 0).
  std::int64_t listenPort = 0;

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
