#pragma once
// WebBrowser: the one HTTP handler of the local portal server.
//
// It serves the web app compiled into the executable, the JSON API under "/api/" and
// four path prefixes of other features. `ServeHTTP` picks a handler by the decoded path
// alone (never the query, host or method); every handler writes status, headers and
// body itself. The router keeps no state and takes no lock, so any number of requests
// may run at once.
//
// Each feature's routes are methods of WebBrowser defined in that feature's own file
// (api_wallet.cpp, api_messaging.cpp, ...). A route whose feature is not built yet
// answers 501 "not implemented"; those answers are listed in api_stubs.cpp, one line per
// handler, and a feature replaces its lines there by its own definitions.
//
// The Host and Origin checks that keep other sites out run before ServeHTTP, in
// PortalServer (server.h).

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "portal/answer.h"
#include "portal/node_info.h"
#include "portal/static_tree.h"

namespace quorvane::node {
class Node;
class HTTPProxy;
}  // namespace quorvane::node

namespace quorvane::portal {

class WebBrowser {
 public:
  using Handler = void (WebBrowser::*)(const Request&, Response&);

  /// One row of the API route table: the exact path, its handler and the handler's name.
  struct Route {
    std::string_view path;
    Handler handler;
    std::string_view name;
  };

  /// What a WebBrowser is built from. `node` and `proxy` must outlive it; `info` is what
  /// the node-information routes read (the node itself in the running program).
  /// `portal` is the web app's file tree, the embedded one unless a test gives another.
  struct Parts {
    node::Node* node = nullptr;
    node::HTTPProxy* proxy = nullptr;
    std::shared_ptr<const NodeInfoSource> info;
    const StaticTree* portal = &embedded_portal_tree();
  };

  /// The parts for the running program: the node is also what the node-information
  /// routes read.
  static Parts ForNode(node::Node& node, node::HTTPProxy* proxy);

  /// `parts.info` must be set (ForNode sets it).
  explicit WebBrowser(Parts parts);
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  /// Dispatches by path prefix: "/api/", "/proxy/", "/lanproxy/", "/browse/",
  /// "/profile/", and everything else to the web app.
  void ServeHTTP(const Request& req, Response& res);

  /// Calls the handler whose path equals the request path exactly (case-sensitive);
  /// any other path gets 404 "404 page not found".
  void handleAPI(const Request& req, Response& res);

  /// Answers with a file of the web app, or "index.html" when the file is missing.
  void servePortal(const Request& req, Response& res);

  /// The API route table: 112 paths, sorted by path.
  static std::span<const Route> routes();

  /// True when the node's own peer ID is the main administrator's or a
  /// sub-administrator's: whether the local user may use the routes open to
  /// administrators. Only reads; cannot fail.
  [[nodiscard]] bool isAdmin() const;

  /// Sends `command` ("from" set to the own peer ID) to every bootnode of the pool but
  /// the node itself, one after another (10 s to open, 5 s for the reply). Returns how
  /// many accepted it and the text of the last failure or refusal ("" when none).
  std::pair<int, std::string> forwardAdminCommandToBootnodes(json::Json command) const;

  // ---- Handlers, grouped by the file that defines them ------------------------------

  // Administration: bans, bootnode management, sub-administrators, page visibility, contract console (api_admin.cpp)
  void apiBanPeer(const Request& req, Response& res);
  void apiGetBootnodes(const Request& req, Response& res);
  void apiGetBootnodeActivities(const Request& req, Response& res);
  void apiSetBootnodeAlias(const Request& req, Response& res);
  void apiCheckBootnodeUpdate(const Request& req, Response& res);
  void apiGetBootnodeConsole(const Request& req, Response& res);
  void apiPingBootnode(const Request& req, Response& res);
  void apiRestartBootnode(const Request& req, Response& res);
  void apiUpdateBootnode(const Request& req, Response& res);
  void apiContractRead(const Request& req, Response& res);
  void apiContractWrite(const Request& req, Response& res);
  void apiAdminSetPageVisibility(const Request& req, Response& res);
  void apiGetSubAdmins(const Request& req, Response& res);
  void apiSetSubAdmin(const Request& req, Response& res);
  void apiUnbanPeer(const Request& req, Response& res);
  void apiBanCheck(const Request& req, Response& res);
  void apiBanStatus(const Request& req, Response& res);
  void apiGetPageVisibility(const Request& req, Response& res);

  // Backups and the key archive (api_backup.cpp)
  void apiBackupCreate(const Request& req, Response& res);
  void apiBackupDownload(const Request& req, Response& res);
  void apiBackupDownloadKey(const Request& req, Response& res);
  void apiBackupOpenFolder(const Request& req, Response& res);
  void apiBackupStats(const Request& req, Response& res);

  // Call signalling (api_calls.cpp)
  void apiCallAccept(const Request& req, Response& res);
  void apiCallActive(const Request& req, Response& res);
  void apiCallEnd(const Request& req, Response& res);
  void apiCallICE(const Request& req, Response& res);
  void apiCallInitiate(const Request& req, Response& res);
  void apiCallMute(const Request& req, Response& res);
  void apiCallReject(const Request& req, Response& res);
  void apiCallSDP(const Request& req, Response& res);
  void apiCallSignals(const Request& req, Response& res);
  void apiCallState(const Request& req, Response& res);

  // Domain-sale payments (api_domain_payments.cpp)
  void apiDomainPayments(const Request& req, Response& res);
  void apiMarkPaymentsSeen(const Request& req, Response& res);
  void apiNotifyDomainPayment(const Request& req, Response& res);
  /// Starts the background merge on an administrator node, at most once per 30 s.
  void syncDomainPaymentNotifications();

  // Domain names (api_domains.cpp)
  void apiAdminDeleteDomain(const Request& req, Response& res);
  void apiDeleteDomain(const Request& req, Response& res);
  void apiRegisterDomain(const Request& req, Response& res);
  void apiListDomains(const Request& req, Response& res);

  // Games: poker tables and their event stream (api_games.cpp)
  void apiAdminPokerCreate(const Request& req, Response& res);
  void apiAdminPokerDelete(const Request& req, Response& res);
  void apiAdminPokerTables(const Request& req, Response& res);
  void apiGamesList(const Request& req, Response& res);
  void apiPokerAction(const Request& req, Response& res);
  void apiPokerCreate(const Request& req, Response& res);
  void apiPokerEvents(const Request& req, Response& res);
  void apiPokerJoin(const Request& req, Response& res);
  void apiPokerLeave(const Request& req, Response& res);
  void apiPokerStart(const Request& req, Response& res);
  void apiPokerState(const Request& req, Response& res);
  void apiPokerTables(const Request& req, Response& res);

  // Virtual LAN: the LAN proxy, ping, port scan and the TUN adapter (api_lan.cpp)
  void serveLanProxy(const Request& req, Response& res);
  void apiPing(const Request& req, Response& res);
  void apiPortScan(const Request& req, Response& res);
  void apiTunCheck(const Request& req, Response& res);
  void apiTunInit(const Request& req, Response& res);
  void apiTunInstallVCRuntime(const Request& req, Response& res);
  void apiTunRecreate(const Request& req, Response& res);

  // Messaging: direct messages, files, rooms, nudges, peers, privacy (api_messaging.cpp)
  void apiAcceptDM(const Request& req, Response& res);
  void apiClearAllDMNotifications(const Request& req, Response& res);
  void apiDeleteDM(const Request& req, Response& res);
  void apiDeleteDMMessage(const Request& req, Response& res);
  void apiEditDMMessage(const Request& req, Response& res);
  void apiMarkDMRead(const Request& req, Response& res);
  void apiDMNotifications(const Request& req, Response& res);
  void apiPendingDMs(const Request& req, Response& res);
  void apiDeleteSentFiles(const Request& req, Response& res);
  void apiFileDownload(const Request& req, Response& res);
  void apiFileOpenLocation(const Request& req, Response& res);
  void apiFileSend(const Request& req, Response& res);
  void apiFileStats(const Request& req, Response& res);
  void apiSendDM(const Request& req, Response& res);
  void apiPollDMs(const Request& req, Response& res);
  void apiSendMessage(const Request& req, Response& res);
  void apiPollNudges(const Request& req, Response& res);
  void apiSendNudge(const Request& req, Response& res);
  void apiPeers(const Request& req, Response& res);
  void apiPeersLookup(const Request& req, Response& res);
  void apiPrivacySettings(const Request& req, Response& res);
  void apiPrivacyCheckPeer(const Request& req, Response& res);
  void apiNetworkPrivacy(const Request& req, Response& res);
  void apiCreateRoom(const Request& req, Response& res);
  void apiDeleteRoom(const Request& req, Response& res);
  void apiJoinRoom(const Request& req, Response& res);
  void apiLeaveRoom(const Request& req, Response& res);
  void apiRoomMessages(const Request& req, Response& res);
  void apiRooms(const Request& req, Response& res);

  // Node information (api_node_info.cpp)
  void apiNode(const Request& req, Response& res);
  void apiNodeInfo(const Request& req, Response& res);

  // Notifications (api_notifications.cpp)
  void apiGetNotifications(const Request& req, Response& res);
  void apiClearNotifications(const Request& req, Response& res);
  void apiMarkNotificationRead(const Request& req, Response& res);

  // Private-peers mode (api_settings.cpp)
  void apiPrivatePeers(const Request& req, Response& res);

  // Profile, settings and UI stores (api_settings.cpp)
  void serveProfilePhoto(const Request& req, Response& res);
  void apiNotificationSettings(const Request& req, Response& res);
  void apiProfile(const Request& req, Response& res);
  void uploadProfilePhoto(const Request& req, Response& res);
  void apiWindowState(const Request& req, Response& res);

  // Self-update and restart (api_update.cpp)
  void apiRestart(const Request& req, Response& res);
  void apiApkPath(const Request& req, Response& res);
  void apiCheckUpdates(const Request& req, Response& res);
  void apiDownloadUpdate(const Request& req, Response& res);
  void apiDownloadProgress(const Request& req, Response& res);

  // Wallet and faucet (api_wallet.cpp)
  void apiFaucetClaim(const Request& req, Response& res);
  void apiFaucetStatus(const Request& req, Response& res);
  void apiWallet(const Request& req, Response& res);
  void apiWalletBalances(const Request& req, Response& res);
  void apiSendTokens(const Request& req, Response& res);
  void apiTokenBalance(const Request& req, Response& res);
  void apiGetTransactions(const Request& req, Response& res);
  /// Starts the notice of a finished send to its recipient as a node task.
  void gossipTransactionToRecipient(const std::string& to, const std::string& amount, const std::string& txHash,
                                    const std::string& message, std::chrono::system_clock::time_point when);

  // Websites over P2P: the .tovr proxy, the site browser and its bookmarks (api_web.cpp)
  void serveProxy(const Request& req, Response& res);
  void serveBrowse(const Request& req, Response& res);
  void apiBookmarks(const Request& req, Response& res);
  void apiDeleteBookmark(const Request& req, Response& res);

 private:
  node::Node* node_;
  node::HTTPProxy* proxy_;
  // Guards domainPaymentSyncLast_: the last background domain-payment sync.
  std::mutex domainPaymentSyncMu_;
  std::chrono::system_clock::time_point domainPaymentSyncLast_{};

  std::shared_ptr<const NodeInfoSource> info_;
  const StaticTree* portal_;
};

/// The node-information source over a running node, which must outlive it.
std::shared_ptr<const NodeInfoSource> node_info_of(const node::Node& node);

}  // namespace quorvane::portal
