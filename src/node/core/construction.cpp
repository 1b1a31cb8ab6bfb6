#include "node/core/construction.h"

#include <chrono>
#include <filesystem>

#include "chain/domain_names.h"
#include "chain/peer_manager.h"
#include "chain/wallet.h"
#include "node/base/addresses.h"
#include "node/base/bootnode_pool.h"
#include "node/base/identity.h"
#include "node/base/system_settings.h"
#include "node/bootnet/connect.h"
#include "node/bootnet/private_peers.h"
#include "node/calls/call_manager.h"
#include "node/calls/turn_lines.h"
#include "node/core/startup.h"
#include "node/games/manager.h"
#include "node/lan/tun_manager.h"
#include "node/messaging/loaders.h"
#include "node/names/domain_registry.h"
#include "node/wallet/stores.h"
#include "p2p/dht.h"
#include "p2p/pubsub.h"
#include "p2p/turn.h"
#include "util/file.h"
#include "util/task_group.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr auto kBootstrapPeerstoreTTL = std::chrono::hours(24);
// A bootstrap dial that gets no answer must not hold start-up for long.
constexpr auto kBootstrapDialTimeout = 10s;
// Registration and registry fetch with a bootnode that takes the stream and never answers.
constexpr auto kBootstrapExchangeTimeout = 10s;
constexpr auto kSavedDomainCheckDelay = 15s;
constexpr std::int64_t kDefaultListenPort = 54545;
constexpr std::int64_t kTurnPortOffset = 10000;
constexpr std::size_t kPushThreads = 32;

// Test networks (loopback, network namespaces) hide whether a host is reachable, so
// QUORVANE_TEST_REACHABILITY makes ordinary nodes private (autorelay takes its
// reservations at once) and bootnodes public (the relay service serves at once).
bool testReachability() {
  auto v = processEnv("QUORVANE_TEST_REACHABILITY");
  return v && (*v == "1" || *v == "true" || *v == "yes" || *v == "on");
}

// QUORVANE_TEST_BAN_CACHE_MS shortens how long a cached ban status answers, so a test
// sees a ban written past the gossip without waiting the full lifetime.
chain::PeerManagerOptions peerManagerOptions() {
  chain::PeerManagerOptions opts;
  auto v = processEnv("QUORVANE_TEST_BAN_CACHE_MS");
  if (v && !v->empty() && v->find_first_not_of("0123456789") == std::string::npos && v->size() < 10)
    opts.cache_lifetime = std::chrono::milliseconds(std::stoll(*v));
  return opts;
}

Result<std::shared_ptr<p2p::TurnServer>> startTURNServer(const SystemSettings& settings, const std::string& publicIP,
                                                         std::int64_t port) {
  p2p::TurnOptions opts;
  opts.port = static_cast<int>(port);
  opts.relay_ip = publicIP;
  opts.password = settings.turnPassword;
  opts.allow_loopback = settings.turnAllowLoopback;
  setTurnHooks(opts, settings.turnPassword);
  auto server = p2p::TurnServer::start(std::move(opts));
  if (!server) return std::unexpected(server.error());
  log::line("[TURN] Listening on UDP and TCP port {}", port);
  return std::shared_ptr<p2p::TurnServer>(std::move(*server));
}

chain::ChainConfig chainConfig(const SystemSettings& s) {
  return chain::ChainConfig{s.chainRPC, s.registryContract, s.tokenContract, s.faucetContract, s.managePeersContract};
}

// One private peer of the start-up connections.
struct privatePeerInfo {
  std::string address;
  std::string domain;
};

std::vector<privatePeerInfo> privatePeersFromSettings(const Node& node, const json::Json& peers) {
  std::vector<privatePeerInfo> out;
  if (!peers.is_array()) return out;
  json::Json known = json::Json::object();
  if (auto text = file::read_file(std::filesystem::path(node.dataDir) / "peers.json")) {
    if (auto doc = json::parse(*text); doc && doc->is_object()) known = *doc;
  }
  for (const auto& entry : peers) {
    if (entry.is_string()) {
      privatePeerInfo info{entry.get<std::string>(), ""};
      if (auto id = bootstrapPeerIDText(info.address)) {
        auto it = known.find(*id);
        if (it != known.end() && it->is_object()) {
          auto d = it->find("domain");
          if (d != it->end() && d->is_string()) {
            info.domain = d->get<std::string>();
            log::line("[PRIVATE PEERS] Found domain {} for peer {} in peers.json", log::sanitize(info.domain),
                      log::short_id_dots(*id));
          }
        }
      }
      out.push_back(std::move(info));
    } else if (entry.is_object()) {
      auto a = entry.find("address");
      if (a == entry.end() || !a->is_string()) continue;
      privatePeerInfo info{a->get<std::string>(), ""};
      if (auto d = entry.find("domain"); d != entry.end() && d->is_string()) info.domain = d->get<std::string>();
      out.push_back(std::move(info));
    }
  }
  return out;
}

void connectPrivatePeers(Node& node, const std::vector<privatePeerInfo>& peers) {
  log::line("[PRIVATE PEERS] *** MODE ENABLED - CONNECTING ONLY TO {} PRIVATE PEER(S) ***", peers.size());
  for (const auto& p : peers) {
    auto st = node.connectToPrivatePeer(node.ctx.with_timeout(kBootstrapDialTimeout), p.address);
    if (!st) {
      log::line("[PRIVATE PEERS] Failed to connect to {}: {}", p.address, st.error());
      continue;
    }
    log::line("[PRIVATE PEERS] Connected to {}", p.address);
    auto id = bootstrapPeerIDText(p.address);
    if (p.domain.empty() || !id) continue;
    if (node.domainRegistry) {
      node.domainRegistry->AddLocalDomain(p.domain, *id, "", 0);
      log::line("[PRIVATE PEERS] Registered domain {} -> {}", log::sanitize(p.domain), log::short_id_dots(*id));
    } else {
      std::unique_lock lock(node.domainMu);
      node.domains[p.domain] = *id;
      log::line("[PRIVATE PEERS] Registered domain {} -> {} (legacy)", log::sanitize(p.domain),
                log::short_id_dots(*id));
    }
  }
}

void connectBootstrap(Node& node) {
  for (const auto& addr : node.Bootstrap) {
    auto st = node.connect(node.ctx.with_timeout(kBootstrapDialTimeout), addr);
    if (!st) {
      log::line("[BOOTSTRAP ERROR] Could not connect to {}: {}", addr, st.error());
      continue;
    }
    log::line("[BOOTSTRAP] Connected to {}", addr);
    {
      std::unique_lock lock(node.bootnodeReachableMu);
      node.bootnodeReachable = true;
    }
    auto exchange = node.ctx.with_timeout(kBootstrapExchangeTimeout);
    if (auto reg = node.registerWithBootnode(exchange); !reg) {
      log::line("[PEER DISCOVERY] Failed to register with bootnode: {}", reg.error());
    } else if (auto peers = node.fetchPeersFromBootnode(exchange); !peers) {
      log::line("[PEER DISCOVERY] Failed to fetch peers: {}", peers.error());
    }
  }
}

void setUpDomainRegistry(const std::shared_ptr<Node>& node, const std::string& restored) {
  log::line("[DOMAIN REGISTRY] Initializing blockchain-synced domain registry...");
  std::string key;
  if (node->isBootnode) {
    key = node->wallet->private_key;
    log::line("[DOMAIN REGISTRY] Bootnode mode - can write to blockchain (address: {})", node->wallet->address);
  }
  std::weak_ptr<Node> weak = node;
  auto registry = NewDomainRegistry(node->ctx, *node->settings, node->dataDir, node->isBootnode, key,
                                    [weak](const std::string& name, std::shared_ptr<const DomainRecord> rec, bool added) {
                                      if (auto n = weak.lock()) applyDomainChange(*n, name, rec, added);
                                    },
                                    node->tasks);
  if (!registry) {
    log::line("[DOMAIN REGISTRY] Warning: Failed to initialize domain registry: {}", registry.error());
    return;
  }
  node->domainRegistry = *registry;
  node->domainRegistry->SetDHT(node->dht);
  if (!restored.empty()) {
    node->domainRegistry->AddLocalDomain(restored, node->PeerID(), node->wallet->address, 0);
    log::line("[DOMAIN REGISTRY] Pre-seeded my domain: {} -> {}", log::sanitize(restored),
              log::short_id_dots(node->PeerID()));
  }
  if (auto st = node->domainRegistry->Start(); !st)
    log::line("[DOMAIN REGISTRY] Warning: Failed to start domain registry: {}", st.error());

  if (node->isBootnode) {
    auto removed = node->domainRegistry->ReconcileWithContract();
    if (!removed) {
      log::line("[DOMAIN REGISTRY] Warning: Failed to reconcile with contract: {}", removed.error());
    } else if (*removed > 0) {
      log::line("[DOMAIN REGISTRY] Bootnode reconciliation: removed {} stale domains from cache", *removed);
      auto cached = node->domainRegistry->GetAllDomains();
      int cleaned = 0;
      std::unique_lock lock(node->domainMu);
      for (auto it = node->domains.begin(); it != node->domains.end();) {
        bool keep = cached.contains(it->first) || it->first.starts_with("pending_") ||
                    it->first.starts_with("unknown_");
        if (keep) {
          ++it;
        } else {
          it = node->domains.erase(it);
          ++cleaned;
        }
      }
      if (cleaned > 0) {
        node->saveDomainsToDisk();
        log::line("[DOMAIN REGISTRY] Bootnode reconciliation: also cleaned {} stale entries from legacy domains map",
                  cleaned);
      }
    }
  }
  if (node->isBootnode) node->startStartupDomainPush();
  if (!restored.empty() && !chain::loadDomainDeletedFlag(node->dataDir)) {
    node->tasks->spawn("saved domain check", [&n = *node, restored](const Context& ctx) {
      if (!ctx.sleep_for(kSavedDomainCheckDelay)) return;
      checkSavedDomain(n, restored);
    });
  }
}

}  // namespace

std::vector<std::string> extractBootnodePeerIDs(const std::vector<std::string>& bootstrap) {
  std::vector<std::string> ids;
  for (const auto& addr : bootstrap) {
    if (auto id = bootstrapPeerIDText(addr)) {
      log::line("[NODE] Extracted bootnode peer ID: {}", *id);
      ids.push_back(std::move(*id));
    }
  }
  return ids;
}

p2p::AddressFactory makeAddressFactory(std::string publicIP, std::int64_t port) {
  return [publicIP = std::move(publicIP), port](const std::vector<p2p::Multiaddr>& addrs) {
    std::vector<p2p::Multiaddr> out;
    for (const auto& a : addrs) {
      auto ip4 = a.ip4();
      if (ip4 && isLoopbackIP(*ip4)) continue;
      out.push_back(a);
    }
    if (!publicIP.empty() && port > 0) {
      auto pub = p2p::Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", publicIP, port));
      if (pub && std::find(out.begin(), out.end(), *pub) == out.end()) {
        out.push_back(*pub);
        log::line("[LIBP2P] Announcing public address: /ip4/{}/tcp/{}", publicIP, port);
      }
    }
    if (!out.empty()) log::line("[LIBP2P] Announcing {} address(es) (local + public)", out.size());
    return out;
  };
}

namespace {

// What the start-up phases before the host produce.
struct Foundation {
  std::string dataDir;
  p2p::Ed25519PrivateKey identity;
  chain::WalletInfo wallet;
  std::string publicIP;
};

Result<Foundation> prepareFoundation(const std::string& baseDir, const SystemSettings& settings) {
  auto dataDir = ensureDataDir(baseDir);
  if (!dataDir) return std::unexpected(dataDir.error());
  // Saves cut short by a crash leave their temporary copies beside the stores; nothing
  // writes yet, so none of them is in use.
  std::size_t unfinished = 0;
  for (const char* folder : {"", "dm", "games"})
    unfinished += file::remove_unfinished_writes(std::filesystem::path(*dataDir) / folder);
  if (unfinished > 0) log::line("[STORE] Removed {} temporary files of interrupted saves", unfinished);
  auto identity = loadOrCreateIdentity(*dataDir);
  if (!identity) return std::unexpected(identity.error());
  auto wallet = chain::deriveEVMWallet(identity->raw());
  if (!wallet) return wrapped(wallet, "failed to derive EVM wallet");
  log::line("[WALLET] EVM Address: {}", wallet->address);
  return Foundation{*dataDir, *identity, std::move(*wallet), getPublicIP(settings)};
}

// The host: listening on `port`, relay client, connection manager 50/200/2 min, the
// private-peers gater, and the relay service on bootnodes or autorelay over the
// bootstrap bootnodes on ordinary nodes.
Result<std::shared_ptr<p2p::Host>> buildHost(const Foundation& f, std::int64_t port, bool isBootnode,
                                             const std::vector<std::string>& bootstrap,
                                             const SystemSettings& settings, std::weak_ptr<TaskGroup> tasks) {
  p2p::HostOptions opts;
  opts.identity = f.identity;
  opts.listen_addrs = {p2p::HostOptions::listen_on_port(port)};
  opts.relay_client = true;
  opts.address_factory = makeAddressFactory(f.publicIP, port);
  opts.connection_gater = makePrivatePeersGater(f.dataDir, std::move(tasks));
  opts.conn_low = 50;
  opts.conn_high = 200;
  opts.conn_grace = std::chrono::minutes(2);
  if (opts.conn_low > opts.conn_high)
    return fail("failed to create connection manager: low water mark is above high water mark");
  opts.nat_port_map = settings.natPortMapping;
  opts.hole_punching = true;
  opts.relay_service = isBootnode;
  if (!isBootnode) {
    for (const auto& addr : bootstrap) {
      auto ma = p2p::Multiaddr::parse(addr);
      if (ma && ma->peer_id()) opts.static_relays.push_back(*ma);
    }
  }
  opts.force_private_reachability = testReachability() && !isBootnode;
  opts.force_public_reachability = testReachability() && isBootnode;
  if (isBootnode) {
    log::line("[RELAY] Configuring as relay server (bootnode)");
  } else {
    log::line("[RELAY] Configuring as relay client");
  }
  auto host = p2p::Host::create(std::move(opts));
  if (!host) return std::unexpected(host.error());
  return std::shared_ptr<p2p::Host>(std::move(*host));
}

// A bootnode that knows its public IP serves TURN on the listen port + 10000.
void startTurn(Node& node, const std::string& publicIP) {
  if (!node.isBootnode || publicIP.empty()) return;
  std::int64_t turnPort = (node.listenPort > 0 ? node.listenPort : kDefaultListenPort) + kTurnPortOffset;
  auto turn = startTURNServer(*node.settings, publicIP, turnPort);
  if (!turn) {
    log::line("[TURN] Warning: Failed to start TURN server on port {}: {}", turnPort, turn.error());
    return;
  }
  log::line("[TURN] Server started on {}:{}", publicIP, turnPort);
  node.turnServer = *turn;
  node.turnPublicIP = publicIP;
  node.turnPort = turnPort;
}

Status startOverlay(Node& node) {
  auto dht = p2p::Dht::create(*node.host);
  if (!dht) return std::unexpected(dht.error());
  node.dht = std::shared_ptr<p2p::Dht>(std::move(*dht));
  node.disc = std::make_shared<RoutingDiscovery>(RoutingDiscovery{node.dht});
  auto ps = p2p::PubSub::create(*node.host);
  if (!ps) return std::unexpected(ps.error());
  node.ps = std::shared_ptr<p2p::PubSub>(std::move(*ps));
  return ok();
}

// The record's own fields and the managers that need nothing from the network.
void fillRecord(Node& node, const std::string& nick, Foundation& f, const std::vector<std::string>& bootstrap,
                bool isBootnode) {
  node.transactions = std::make_shared<TransactionsManager>(f.dataDir);
  node.transactions->load();
  node.notifications = std::make_shared<NotificationsManager>(f.dataDir);
  node.notifications->load();
  node.gamesManager = std::make_shared<games::Manager>();
  node.nick = nick;
  node.isBootnode = isBootnode;
  node.dataDir = f.dataDir;
  node.Bootstrap = bootstrap;
  node.wallet = std::make_shared<const chain::WalletInfo>(std::move(f.wallet));
  node.InitLogCapture();
  node.BootnodePeerIDs = extractBootnodePeerIDs(bootstrap);
  node.callManager = NewCallManager(node);
  if (auto pm = chain::PeerManager::NewPeerManager(node.ctx, chainConfig(*node.settings), node.wallet->private_key,
                                                    peerManagerOptions())) {
    node.peerManager = std::move(*pm);
  } else {
    log::line("[WARNING] Failed to initialize peer manager: {}", pm.error());
  }
}

// Every store of the features, then the known peers (not in private-peers mode), the own
// wallet and the saved own name. Returns whether private-peers mode is on and the name.
std::pair<bool, std::string> loadStores(Node& node) {
  if (auto dms = loadAllDMs(node.dataDir)) {
    std::unique_lock lock(node.dmStorageMu);
    node.dmStorage = std::move(*dms);
  }
  node.loadPrivacySettings();
  node.loadPageVisibilityFromDisk();
  node.loadSubAdminsFromDisk();
  node.loadBootnodeAliasesFromDisk();
  if (auto talk = loadAllPublicTalk(node.dataDir)) {
    std::unique_lock lock(node.publicTalkMu);
    node.publicTalk = std::move(*talk);
  }
  if (node.isBootnode) node.loadRoomsFromDisk();
  node.initializeVersion();

  bool privateMode = node.checkPrivatePeersModeEnabled();
  if (privateMode) {
    log::line("[PRIVATE PEERS] *** SKIPPING peers.json - Private mode enabled ***");
  } else {
    log::line("[PEER DISCOVERY] Loading peers.json (normal mode)");
    node.loadPeersFromDisk();
    node.ensureBootnodeInPeers();
  }
  {
    std::unique_lock lock(node.knownPeersMu);
    node.peerWallets[node.PeerID()] = node.wallet->address;
  }

  std::string restored = node.loadMyDomainFromDisk();
  std::unique_lock lock(node.domainMu);
  if (!restored.empty()) {
    node.myDomain = restored;
    node.domains[restored] = node.PeerID();
    log::line("[NODE] Restored my domain: {}", log::sanitize(restored));
  }
  if (chain::loadDomainDeletedFlag(node.dataDir)) {
    node.domainDeleted = true;
    log::line("[NODE] Domain deleted flag is set (previous domain was explicitly released)");
  }
  return {privateMode, restored};
}

// The contract writer (bootnodes), the bootnode pool and the bootstrap addresses in the
// peerstore.
void setUpBootnodeNetwork(Node& node) {
  if (node.isBootnode) {
    auto syncer = NewBlockchainSyncer(node.ctx, *node.settings, node.dataDir, true, node.wallet->private_key);
    if (syncer) {
      node.blockchain = *syncer;
    } else {
      log::line("[BLOCKCHAIN] Warning: Failed to initialize blockchain syncer: {}", syncer.error());
    }
  }
  node.bootnodePool = NewBootnodePool(*node.settings);
  log::line("[BOOTNODE POOL] Discovered {} bootnodes from DNS", node.bootnodePool->Size());
  for (const auto& addr : node.Bootstrap) {
    auto ma = p2p::Multiaddr::parse(addr);
    if (!ma) continue;
    auto id = ma->peer_id();
    if (!id) continue;
    (void)node.host->add_addrs(*id, {ma->without_peer()},
                               std::chrono::duration_cast<std::chrono::milliseconds>(kBootstrapPeerstoreTTL));
  }
  log::line("[DEBUG] isBootnode: {}", node.isBootnode);
  if (!node.isBootnode && !node.Bootstrap.empty())
    log::line("[DOMAIN REGISTRY] Normal node - syncing domains from blockchain (not bootnode)");
}

// The first connections: the private peers when that mode is on and lists any, else the
// bootstrap bootnodes (with registration and the registry fetch).
void makeFirstConnections(Node& node, bool privateMode) {
  bool privateSwitch = privateMode;
  std::vector<privatePeerInfo> privatePeers;
  if (auto pp = node.GetPrivatePeersSettings(node.ctx)) {
    if ((*pp)["enabled"].is_boolean()) privateSwitch = (*pp)["enabled"].get<bool>();
    privatePeers = privatePeersFromSettings(node, (*pp)["peers"]);
  }
  log::line("[DEBUG NODE] Private peers: enabled={}, peersCount={}, bootstrapCount={}", privateSwitch,
            privatePeers.size(), node.Bootstrap.size());
  if (privateSwitch && !privatePeers.empty()) {
    connectPrivatePeers(node, privatePeers);
  } else {
    connectBootstrap(node);
  }
}

}  // namespace

Result<std::shared_ptr<Node>> New(const Context& ctx, const std::string& nick, std::int64_t listenPort,
                                  const std::string& baseDir, const std::vector<std::string>& bootstrap,
                                  bool isBootnode, bool enableTun, std::shared_ptr<const SystemSettings> settings) {
  if (!settings) settings = std::make_shared<const SystemSettings>();
  auto foundation = prepareFoundation(baseDir, *settings);
  if (!foundation) return std::unexpected(foundation.error());

  auto node = std::make_shared<Node>();
  // The task group comes first: the host's gater hands work to it.
  node->tasks = std::make_shared<TaskGroup>(ctx, TaskGroup::Options{.name = "node"});
  node->ctx = node->tasks->context();
  node->pushTasks = std::make_shared<TaskGroup>(node->ctx, TaskGroup::Options{.name = "pushes", .max_threads = kPushThreads});
  node->settings = settings;
  node->listenPort = listenPort > 0 ? listenPort : 0;
  node->isBootnode = isBootnode;
  auto host = buildHost(*foundation, node->listenPort, isBootnode, bootstrap, *settings, node->tasks);
  if (!host) return std::unexpected(host.error());
  node->host = std::move(*host);
  startTurn(*node, foundation->publicIP);
  if (auto st = startOverlay(*node); !st) return std::unexpected(st.error());

  fillRecord(*node, nick, *foundation, bootstrap, isBootnode);
  auto [privateMode, restored] = loadStores(*node);
  setUpDomainRegistry(node, restored);
  setUpBootnodeNetwork(*node);
  makeFirstConnections(*node, privateMode);
  registerHandlersAndStartTasks(node, enableTun);
  return node;
}

}  // namespace quorvane::node
