// Node information: who this node is. "/api/nodeinfo" is also the readiness probe of the
// window, so both routes answer 200 for any method and never fail: a lookup that finds
// nothing gives an empty or false value.

#include <chrono>

#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

constexpr auto kNodeInfoTimeout = std::chrono::seconds(5);

#if defined(_WIN32)
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

bool private_peers_enabled(const NodeInfoSource& info, const Context& ctx) {
  auto settings = info.GetPrivatePeersSettings(ctx);
  if (!settings || !settings->is_object()) return false;
  auto it = settings->find("enabled");
  return it != settings->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void WebBrowser::apiNodeInfo(const Request&, Response& res) {
  // A fresh deadline, not tied to the client.
  Context ctx = Context::background().with_timeout(kNodeInfoTimeout);
  const NodeInfoSource& info = *info_;
  std::string peer_id = info.PeerID();
  std::string main_admin = info.MainAdminPeerID();
  std::vector<std::string> bootnodes = info.BootnodePeerIDs();

  json::Json out = json::Json::object();
  out["peer_id"] = peer_id;
  out["domain"] = info.GetMyRegisteredDomain(ctx);
  out["bootnode_peer_ids"] = bootnodes.empty() ? json::Json(nullptr) : json::Json(bootnodes);
  out["bootnode_connected"] = info.BootnodeReachable();
  out["private_peers_enabled"] = private_peers_enabled(info, ctx);
  out["platform"] = kPlatform;
  // An unset administrator ID makes no node the administrator.
  out["is_main_admin"] = !main_admin.empty() && peer_id == main_admin;
  out["is_sub_admin"] = info.IsSubAdmin(peer_id);
  write_json(res, out);
}

void WebBrowser::apiNode(const Request&, Response& res) {
  Context ctx = Context::background().with_timeout(kNodeInfoTimeout);
  const NodeInfoSource& info = *info_;
  json::Json out = json::Json::object();
  out["peer_id"] = info.PeerID();
  out["domain"] = info.GetMyRegisteredDomain(ctx);
  out["addrs"] = json::Json(info.Addrs());
  write_json(res, out);
}

}  // namespace quorvane::portal
