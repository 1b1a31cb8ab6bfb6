// Every stored file of a node, corrupt: the input names one file and gives its bytes, and
// the node's start-up loading runs over the data folder, followed by the reads that serve
// the loaded state. A corrupt store must load as its loader says (an empty or default
// state, or an error) and never crash.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "chain/domain_names.h"
#include "games/manager.h"
#include "node/base/identity.h"
#include "node/messaging/files.h"
#include "node/messaging/loaders.h"
#include "node/names/domain_registry.h"
#include "node/wallet/domain_payments.h"
#include "node/wallet/stores.h"
#include "support/mem_stream.h"
#include "support/test_node.h"

using namespace quorvane;

namespace {

namespace fs = std::filesystem;

// The stores by their place in the data folder.
constexpr const char* kFiles[] = {
    "dm/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq.json",
    "privacy_settings.json",
    "page_visibility.json",
    "sub_admins.json",
    "bootnode_aliases.json",
    "publictalk.json",
    "rooms.json",
    "version.json",
    "settings.json",
    "private_peers.json",
    "peers.json",
    "mydomain.json",
    "domain_deleted",
    "domains.json",
    "transactions.json",
    "notifications.json",
    "poker_tables.json",
    "domainpayments.json",
    "id.json",
    "receivedfiles/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/filemap.json",
    "bookmarks.json",
    "profile.json",
    "notification_settings.json",
};

void loadAll(node::Node& n) {
  const Context& ctx = Context::background();
  (void)node::loadAllDMs(n.dataDir);
  n.loadPrivacySettings();
  n.loadPageVisibilityFromDisk();
  n.loadSubAdminsFromDisk();
  n.loadBootnodeAliasesFromDisk();
  (void)node::loadAllPublicTalk(n.dataDir);
  n.loadRoomsFromDisk();
  n.initializeVersion();
  if (!n.checkPrivatePeersModeEnabled()) n.loadPeersFromDisk();
  (void)n.loadMyDomainFromDisk();
  (void)chain::loadDomainDeletedFlag(n.dataDir);
  {
    node::DomainRegistry registry(n.dataDir, false, {});
  }
  node::TransactionsManager tx(n.dataDir);
  tx.load();
  (void)tx.GetAllTransactions();
  node::NotificationsManager notes(n.dataDir);
  (void)notes.load();
  (void)notes.GetUnreadNotifications();
  games::Manager games;
  (void)games.LoadFromFile(n.dataDir);
  (void)games.GetPokerTables();
  (void)node::DomainPaymentsFile::read(n.dataDir);
  (void)node::loadOrCreateIdentity(n.dataDir);
  (void)node::getFileNameFromMapping(fs::path(n.dataDir) / "receivedfiles" / fuzz::kPeerA, "f1");
  (void)n.GetBookmarks(ctx);
  (void)n.GetProfile(ctx);
  (void)n.GetSettings(ctx);
  (void)n.GetNotificationSettings(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto n = fuzz::testNode("stores");
  if (size == 0) return 0;
  n->isBootnode = data[0] & 0x80;
  fs::path file = fs::path(n->dataDir) / kFiles[(data[0] & 0x7f) % std::size(kFiles)];
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  out.close();
  if (!ec && out) loadAll(*n);  // a full disk is no finding
  fuzz::clearDataDir(*n);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
