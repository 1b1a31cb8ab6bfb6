// Routes whose feature is not built yet. Each answers 501 "not implemented" in the
// plain-text error form.
//
// To build a feature's routes: define the handlers in the file named above its group
// (a WebBrowser method, as declared in web_browser.h) and delete their lines here. A
// handler defined in both places fails to link, so a forgotten line cannot go unnoticed.

#include "portal/web_browser.h"

#define QUORVANE_PORTAL_STUB(handler) \
  void WebBrowser::handler(const Request&, Response& res) { write_not_implemented(res); }

namespace quorvane::portal {

// Administration: bans, bootnode management, sub-administrators, page visibility, contract console: api_admin.cpp
QUORVANE_PORTAL_STUB(apiBanPeer)
QUORVANE_PORTAL_STUB(apiGetBootnodes)
QUORVANE_PORTAL_STUB(apiGetBootnodeActivities)
QUORVANE_PORTAL_STUB(apiSetBootnodeAlias)
QUORVANE_PORTAL_STUB(apiCheckBootnodeUpdate)
QUORVANE_PORTAL_STUB(apiGetBootnodeConsole)
QUORVANE_PORTAL_STUB(apiPingBootnode)
QUORVANE_PORTAL_STUB(apiRestartBootnode)
QUORVANE_PORTAL_STUB(apiUpdateBootnode)
QUORVANE_PORTAL_STUB(apiContractRead)
QUORVANE_PORTAL_STUB(apiContractWrite)
QUORVANE_PORTAL_STUB(apiAdminSetPageVisibility)
QUORVANE_PORTAL_STUB(apiGetSubAdmins)
QUORVANE_PORTAL_STUB(apiSetSubAdmin)
QUORVANE_PORTAL_STUB(apiUnbanPeer)
QUORVANE_PORTAL_STUB(apiBanCheck)
QUORVANE_PORTAL_STUB(apiBanStatus)
QUORVANE_PORTAL_STUB(apiGetPageVisibility)

// Backups and the key archive: api_backup.cpp
QUORVANE_PORTAL_STUB(apiBackupCreate)
QUORVANE_PORTAL_STUB(apiBackupDownload)
QUORVANE_PORTAL_STUB(apiBackupDownloadKey)
QUORVANE_PORTAL_STUB(apiBackupOpenFolder)
QUORVANE_PORTAL_STUB(apiBackupStats)

// Call signalling: api_calls.cpp
QUORVANE_PORTAL_STUB(apiCallAccept)
QUORVANE_PORTAL_STUB(apiCallActive)
QUORVANE_PORTAL_STUB(apiCallEnd)
QUORVANE_PORTAL_STUB(apiCallICE)
QUORVANE_PORTAL_STUB(apiCallInitiate)
QUORVANE_PORTAL_STUB(apiCallMute)
QUORVANE_PORTAL_STUB(apiCallReject)
QUORVANE_PORTAL_STUB(apiCallSDP)
QUORVANE_PORTAL_STUB(apiCallSignals)
QUORVANE_PORTAL_STUB(apiCallState)

// Domain-sale payments: api_domain_payments.cpp
QUORVANE_PORTAL_STUB(apiDomainPayments)
QUORVANE_PORTAL_STUB(apiMarkPaymentsSeen)
QUORVANE_PORTAL_STUB(apiNotifyDomainPayment)

// Games: poker tables and their event stream: api_games.cpp
QUORVANE_PORTAL_STUB(apiAdminPokerCreate)
QUORVANE_PORTAL_STUB(apiAdminPokerDelete)
QUORVANE_PORTAL_STUB(apiAdminPokerTables)
QUORVANE_PORTAL_STUB(apiGamesList)
QUORVANE_PORTAL_STUB(apiPokerAction)
QUORVANE_PORTAL_STUB(apiPokerCreate)
QUORVANE_PORTAL_STUB(apiPokerEvents)
QUORVANE_PORTAL_STUB(apiPokerJoin)
QUORVANE_PORTAL_STUB(apiPokerLeave)
QUORVANE_PORTAL_STUB(apiPokerStart)
QUORVANE_PORTAL_STUB(apiPokerState)
QUORVANE_PORTAL_STUB(apiPokerTables)

// Virtual LAN: the LAN proxy, ping, port scan and the TUN adapter: api_lan.cpp
QUORVANE_PORTAL_STUB(serveLanProxy)
QUORVANE_PORTAL_STUB(apiPing)
QUORVANE_PORTAL_STUB(apiPortScan)
QUORVANE_PORTAL_STUB(apiTunCheck)
QUORVANE_PORTAL_STUB(apiTunInit)
QUORVANE_PORTAL_STUB(apiTunInstallVCRuntime)
QUORVANE_PORTAL_STUB(apiTunRecreate)

// Messaging: direct messages, files, rooms, nudges, peers, privacy: api_messaging.cpp
QUORVANE_PORTAL_STUB(apiAcceptDM)
QUORVANE_PORTAL_STUB(apiClearAllDMNotifications)
QUORVANE_PORTAL_STUB(apiDeleteDM)
QUORVANE_PORTAL_STUB(apiDeleteDMMessage)
QUORVANE_PORTAL_STUB(apiEditDMMessage)
QUORVANE_PORTAL_STUB(apiMarkDMRead)
QUORVANE_PORTAL_STUB(apiDMNotifications)
QUORVANE_PORTAL_STUB(apiPendingDMs)
QUORVANE_PORTAL_STUB(apiDeleteSentFiles)
QUORVANE_PORTAL_STUB(apiFileDownload)
QUORVANE_PORTAL_STUB(apiFileOpenLocation)
QUORVANE_PORTAL_STUB(apiFileSend)
QUORVANE_PORTAL_STUB(apiFileStats)
QUORVANE_PORTAL_STUB(apiSendDM)
QUORVANE_PORTAL_STUB(apiPollDMs)
QUORVANE_PORTAL_STUB(apiSendMessage)
QUORVANE_PORTAL_STUB(apiPollNudges)
QUORVANE_PORTAL_STUB(apiSendNudge)
QUORVANE_PORTAL_STUB(apiPeers)
QUORVANE_PORTAL_STUB(apiPeersLookup)
QUORVANE_PORTAL_STUB(apiPrivacySettings)
QUORVANE_PORTAL_STUB(apiPrivacyCheckPeer)
QUORVANE_PORTAL_STUB(apiNetworkPrivacy)
QUORVANE_PORTAL_STUB(apiCreateRoom)
QUORVANE_PORTAL_STUB(apiDeleteRoom)
QUORVANE_PORTAL_STUB(apiJoinRoom)
QUORVANE_PORTAL_STUB(apiLeaveRoom)
QUORVANE_PORTAL_STUB(apiRoomMessages)
QUORVANE_PORTAL_STUB(apiRooms)

// Notifications: api_notifications.cpp
QUORVANE_PORTAL_STUB(apiGetNotifications)
QUORVANE_PORTAL_STUB(apiClearNotifications)
QUORVANE_PORTAL_STUB(apiMarkNotificationRead)

// Private-peers mode: api_private_peers.cpp
QUORVANE_PORTAL_STUB(apiPrivatePeers)

// Profile, settings and UI stores: api_profile.cpp
QUORVANE_PORTAL_STUB(serveProfilePhoto)
QUORVANE_PORTAL_STUB(apiNotificationSettings)
QUORVANE_PORTAL_STUB(apiProfile)
QUORVANE_PORTAL_STUB(uploadProfilePhoto)
QUORVANE_PORTAL_STUB(apiWindowState)

// Self-update and restart: api_updates.cpp
QUORVANE_PORTAL_STUB(apiRestart)
QUORVANE_PORTAL_STUB(apiApkPath)
QUORVANE_PORTAL_STUB(apiCheckUpdates)
QUORVANE_PORTAL_STUB(apiDownloadUpdate)
QUORVANE_PORTAL_STUB(apiDownloadProgress)

// Wallet and faucet: api_wallet.cpp
QUORVANE_PORTAL_STUB(apiFaucetClaim)
QUORVANE_PORTAL_STUB(apiFaucetStatus)
QUORVANE_PORTAL_STUB(apiWallet)
QUORVANE_PORTAL_STUB(apiWalletBalances)
QUORVANE_PORTAL_STUB(apiSendTokens)
QUORVANE_PORTAL_STUB(apiTokenBalance)
QUORVANE_PORTAL_STUB(apiGetTransactions)

}  // namespace quorvane::portal
