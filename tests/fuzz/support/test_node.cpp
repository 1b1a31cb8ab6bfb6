#include "support/test_node.h"

#include <cstdlib>
#include <filesystem>

#include "chain/wallet.h"
#include "node/base/system_settings.h"
#include "node/games/manager.h"
#include "node/base/bootnode_pool.h"
#include "node/calls/call_manager.h"
#include "node/wallet/stores.h"
#include "p2p/host.h"
#include "support/mem_stream.h"
#include "util/task_group.h"

namespace quorvane::fuzz {

std::unique_ptr<node::Node> testNode(std::string_view name, bool withHost, bool asAdmin) {
  auto n = std::make_unique<node::Node>();
  if (withHost) {
    p2p::HostOptions o;
    o.identity = p2p::Ed25519PrivateKey::generate().value();
    o.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
    o.relay_client = false;
    o.nat_port_map = false;
    auto h = p2p::Host::create(std::move(o));
    if (!h) std::abort();
    n->host = std::shared_ptr<p2p::Host>(std::move(*h));
  }
  n->dataDir = scratchDir(name);
  auto settings = std::make_shared<node::SystemSettings>();
  // The chain endpoint on a loopback port where nothing listens: chain calls fail at once.
  settings->chainRPC = "http://127.0.0.1:9";
  if (asAdmin && n->host) settings->adminPeerID = n->host->id().str();
  n->settings = settings;
  // A wallet as every built node has one (a fixed test key, never funded anywhere).
  n->wallet = std::make_shared<const chain::WalletInfo>(chain::WalletInfo{
      "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23",
      "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"});
  n->BootnodePeerIDs = {kPeerC};
  n->tasks = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = "fuzz"});
  n->ctx = n->tasks->context();
  n->pushTasks = std::make_shared<TaskGroup>(n->ctx, TaskGroup::Options{.name = "fuzz-push"});
  // The managers every built node has. Discovery never looks anything up.
  n->transactions = std::make_shared<node::TransactionsManager>(n->dataDir);
  n->notifications = std::make_shared<node::NotificationsManager>(n->dataDir);
  n->gamesManager = std::make_shared<node::games::Manager>();
  n->callManager = node::NewCallManager(*n);
  auto none = [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  n->bootnodePool = node::NewBootnodePool(*settings, {.dnsLookup = none, .dohLookup = none, .isBusy = {}});
  return n;
}

void clearDataDir(const node::Node& n) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(n.dataDir, ec)) std::filesystem::remove_all(e.path(), ec);
}

}  // namespace quorvane::fuzz
