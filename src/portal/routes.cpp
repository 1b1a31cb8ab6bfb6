#include <algorithm>
#include <array>

#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

// Every API path with its handler. "/api/restart" and "/api/updates/restart" share one.
constexpr std::array<WebBrowser::Route, 112> kRoutes = {{
    {"/api/admin/ban-peer", &WebBrowser::apiBanPeer, "apiBanPeer"},
    {"/api/admin/bootnodes", &WebBrowser::apiGetBootnodes, "apiGetBootnodes"},
    {"/api/admin/bootnodes/activities", &WebBrowser::apiGetBootnodeActivities, "apiGetBootnodeActivities"},
    {"/api/admin/bootnodes/alias", &WebBrowser::apiSetBootnodeAlias, "apiSetBootnodeAlias"},
    {"/api/admin/bootnodes/check-update", &WebBrowser::apiCheckBootnodeUpdate, "apiCheckBootnodeUpdate"},
    {"/api/admin/bootnodes/console", &WebBrowser::apiGetBootnodeConsole, "apiGetBootnodeConsole"},
    {"/api/admin/bootnodes/ping", &WebBrowser::apiPingBootnode, "apiPingBootnode"},
    {"/api/admin/bootnodes/restart", &WebBrowser::apiRestartBootnode, "apiRestartBootnode"},
    {"/api/admin/bootnodes/update", &WebBrowser::apiUpdateBootnode, "apiUpdateBootnode"},
    {"/api/admin/contract-read", &WebBrowser::apiContractRead, "apiContractRead"},
    {"/api/admin/contract-write", &WebBrowser::apiContractWrite, "apiContractWrite"},
    {"/api/admin/domains/delete", &WebBrowser::apiAdminDeleteDomain, "apiAdminDeleteDomain"},
    {"/api/admin/games/poker/create", &WebBrowser::apiAdminPokerCreate, "apiAdminPokerCreate"},
    {"/api/admin/games/poker/delete", &WebBrowser::apiAdminPokerDelete, "apiAdminPokerDelete"},
    {"/api/admin/games/poker/tables", &WebBrowser::apiAdminPokerTables, "apiAdminPokerTables"},
    {"/api/admin/settings/pages", &WebBrowser::apiAdminSetPageVisibility, "apiAdminSetPageVisibility"},
    {"/api/admin/subadmins", &WebBrowser::apiGetSubAdmins, "apiGetSubAdmins"},
    {"/api/admin/subadmins/set", &WebBrowser::apiSetSubAdmin, "apiSetSubAdmin"},
    {"/api/admin/unban-peer", &WebBrowser::apiUnbanPeer, "apiUnbanPeer"},
    {"/api/backup/create", &WebBrowser::apiBackupCreate, "apiBackupCreate"},
    {"/api/backup/download", &WebBrowser::apiBackupDownload, "apiBackupDownload"},
    {"/api/backup/download-key", &WebBrowser::apiBackupDownloadKey, "apiBackupDownloadKey"},
    {"/api/backup/open-folder", &WebBrowser::apiBackupOpenFolder, "apiBackupOpenFolder"},
    {"/api/backup/stats", &WebBrowser::apiBackupStats, "apiBackupStats"},
    {"/api/ban/check", &WebBrowser::apiBanCheck, "apiBanCheck"},
    {"/api/ban/status", &WebBrowser::apiBanStatus, "apiBanStatus"},
    {"/api/bookmarks", &WebBrowser::apiBookmarks, "apiBookmarks"},
    {"/api/bookmarks/delete", &WebBrowser::apiDeleteBookmark, "apiDeleteBookmark"},
    {"/api/call/accept", &WebBrowser::apiCallAccept, "apiCallAccept"},
    {"/api/call/active", &WebBrowser::apiCallActive, "apiCallActive"},
    {"/api/call/end", &WebBrowser::apiCallEnd, "apiCallEnd"},
    {"/api/call/ice", &WebBrowser::apiCallICE, "apiCallICE"},
    {"/api/call/initiate", &WebBrowser::apiCallInitiate, "apiCallInitiate"},
    {"/api/call/mute", &WebBrowser::apiCallMute, "apiCallMute"},
    {"/api/call/reject", &WebBrowser::apiCallReject, "apiCallReject"},
    {"/api/call/sdp", &WebBrowser::apiCallSDP, "apiCallSDP"},
    {"/api/call/signals", &WebBrowser::apiCallSignals, "apiCallSignals"},
    {"/api/call/state", &WebBrowser::apiCallState, "apiCallState"},
    {"/api/dm/accept", &WebBrowser::apiAcceptDM, "apiAcceptDM"},
    {"/api/dm/clear-all", &WebBrowser::apiClearAllDMNotifications, "apiClearAllDMNotifications"},
    {"/api/dm/delete", &WebBrowser::apiDeleteDM, "apiDeleteDM"},
    {"/api/dm/delete-message", &WebBrowser::apiDeleteDMMessage, "apiDeleteDMMessage"},
    {"/api/dm/edit-message", &WebBrowser::apiEditDMMessage, "apiEditDMMessage"},
    {"/api/dm/mark-read", &WebBrowser::apiMarkDMRead, "apiMarkDMRead"},
    {"/api/dm/notifications", &WebBrowser::apiDMNotifications, "apiDMNotifications"},
    {"/api/dm/pending", &WebBrowser::apiPendingDMs, "apiPendingDMs"},
    {"/api/domain-payments", &WebBrowser::apiDomainPayments, "apiDomainPayments"},
    {"/api/domain-payments/mark-seen", &WebBrowser::apiMarkPaymentsSeen, "apiMarkPaymentsSeen"},
    {"/api/domain-payments/notify", &WebBrowser::apiNotifyDomainPayment, "apiNotifyDomainPayment"},
    {"/api/domain/delete", &WebBrowser::apiDeleteDomain, "apiDeleteDomain"},
    {"/api/domain/register", &WebBrowser::apiRegisterDomain, "apiRegisterDomain"},
    {"/api/domains", &WebBrowser::apiListDomains, "apiListDomains"},
    {"/api/faucet/claim", &WebBrowser::apiFaucetClaim, "apiFaucetClaim"},
    {"/api/faucet/status", &WebBrowser::apiFaucetStatus, "apiFaucetStatus"},
    {"/api/file/delete-sent", &WebBrowser::apiDeleteSentFiles, "apiDeleteSentFiles"},
    {"/api/file/download", &WebBrowser::apiFileDownload, "apiFileDownload"},
    {"/api/file/open-location", &WebBrowser::apiFileOpenLocation, "apiFileOpenLocation"},
    {"/api/file/send", &WebBrowser::apiFileSend, "apiFileSend"},
    {"/api/file/stats", &WebBrowser::apiFileStats, "apiFileStats"},
    {"/api/games/list", &WebBrowser::apiGamesList, "apiGamesList"},
    {"/api/games/poker/action", &WebBrowser::apiPokerAction, "apiPokerAction"},
    {"/api/games/poker/create", &WebBrowser::apiPokerCreate, "apiPokerCreate"},
    {"/api/games/poker/events", &WebBrowser::apiPokerEvents, "apiPokerEvents"},
    {"/api/games/poker/join", &WebBrowser::apiPokerJoin, "apiPokerJoin"},
    {"/api/games/poker/leave", &WebBrowser::apiPokerLeave, "apiPokerLeave"},
    {"/api/games/poker/start", &WebBrowser::apiPokerStart, "apiPokerStart"},
    {"/api/games/poker/state", &WebBrowser::apiPokerState, "apiPokerState"},
    {"/api/games/poker/tables", &WebBrowser::apiPokerTables, "apiPokerTables"},
    {"/api/message/dm", &WebBrowser::apiSendDM, "apiSendDM"},
    {"/api/message/poll", &WebBrowser::apiPollDMs, "apiPollDMs"},
    {"/api/message/send", &WebBrowser::apiSendMessage, "apiSendMessage"},
    {"/api/node", &WebBrowser::apiNode, "apiNode"},
    {"/api/nodeinfo", &WebBrowser::apiNodeInfo, "apiNodeInfo"},
    {"/api/notification-settings", &WebBrowser::apiNotificationSettings, "apiNotificationSettings"},
    {"/api/notifications", &WebBrowser::apiGetNotifications, "apiGetNotifications"},
    {"/api/notifications/clear", &WebBrowser::apiClearNotifications, "apiClearNotifications"},
    {"/api/notifications/read", &WebBrowser::apiMarkNotificationRead, "apiMarkNotificationRead"},
    {"/api/nudge/poll", &WebBrowser::apiPollNudges, "apiPollNudges"},
    {"/api/nudge/send", &WebBrowser::apiSendNudge, "apiSendNudge"},
    {"/api/peers", &WebBrowser::apiPeers, "apiPeers"},
    {"/api/peers/lookup", &WebBrowser::apiPeersLookup, "apiPeersLookup"},
    {"/api/ping", &WebBrowser::apiPing, "apiPing"},
    {"/api/portscan", &WebBrowser::apiPortScan, "apiPortScan"},
    {"/api/privacy", &WebBrowser::apiPrivacySettings, "apiPrivacySettings"},
    {"/api/privacy/check-peer", &WebBrowser::apiPrivacyCheckPeer, "apiPrivacyCheckPeer"},
    {"/api/privacy/network", &WebBrowser::apiNetworkPrivacy, "apiNetworkPrivacy"},
    {"/api/private-peers", &WebBrowser::apiPrivatePeers, "apiPrivatePeers"},
    {"/api/profile", &WebBrowser::apiProfile, "apiProfile"},
    {"/api/restart", &WebBrowser::apiRestart, "apiRestart"},
    {"/api/room/create", &WebBrowser::apiCreateRoom, "apiCreateRoom"},
    {"/api/room/delete", &WebBrowser::apiDeleteRoom, "apiDeleteRoom"},
    {"/api/room/join", &WebBrowser::apiJoinRoom, "apiJoinRoom"},
    {"/api/room/leave", &WebBrowser::apiLeaveRoom, "apiLeaveRoom"},
    {"/api/room/messages", &WebBrowser::apiRoomMessages, "apiRoomMessages"},
    {"/api/rooms", &WebBrowser::apiRooms, "apiRooms"},
    {"/api/settings/pages", &WebBrowser::apiGetPageVisibility, "apiGetPageVisibility"},
    {"/api/tun/check", &WebBrowser::apiTunCheck, "apiTunCheck"},
    {"/api/tun/init", &WebBrowser::apiTunInit, "apiTunInit"},
    {"/api/tun/install-vc-runtime", &WebBrowser::apiTunInstallVCRuntime, "apiTunInstallVCRuntime"},
    {"/api/tun/recreate", &WebBrowser::apiTunRecreate, "apiTunRecreate"},
    {"/api/updates/apk-path", &WebBrowser::apiApkPath, "apiApkPath"},
    {"/api/updates/check", &WebBrowser::apiCheckUpdates, "apiCheckUpdates"},
    {"/api/updates/download", &WebBrowser::apiDownloadUpdate, "apiDownloadUpdate"},
    {"/api/updates/progress", &WebBrowser::apiDownloadProgress, "apiDownloadProgress"},
    {"/api/updates/restart", &WebBrowser::apiRestart, "apiRestart"},
    {"/api/upload-profile-photo", &WebBrowser::uploadProfilePhoto, "uploadProfilePhoto"},
    {"/api/wallet", &WebBrowser::apiWallet, "apiWallet"},
    {"/api/wallet/balances", &WebBrowser::apiWalletBalances, "apiWalletBalances"},
    {"/api/wallet/send-tokens", &WebBrowser::apiSendTokens, "apiSendTokens"},
    {"/api/wallet/token-balance", &WebBrowser::apiTokenBalance, "apiTokenBalance"},
    {"/api/wallet/transactions", &WebBrowser::apiGetTransactions, "apiGetTransactions"},
    {"/api/window-state", &WebBrowser::apiWindowState, "apiWindowState"},
}};

constexpr bool sorted_and_unique() {
  for (size_t i = 1; i < kRoutes.size(); ++i) {
    if (!(kRoutes[i - 1].path < kRoutes[i].path)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the route table must be sorted by path, each path once");

}  // namespace

std::span<const WebBrowser::Route> WebBrowser::routes() { return kRoutes; }

void WebBrowser::handleAPI(const Request& req, Response& res) {
  std::string_view path = req.path;
  auto it = std::lower_bound(kRoutes.begin(), kRoutes.end(), path,
                             [](const Route& r, std::string_view p) { return r.path < p; });
  if (it == kRoutes.end() || it->path != path) {
    write_not_found(res);
    return;
  }
  (this->*(it->handler))(req, res);
}

}  // namespace quorvane::portal
