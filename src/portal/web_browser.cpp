#include "portal/web_browser.h"

#include "node/core/node.h"

namespace quorvane::portal {

WebBrowser::WebBrowser(Parts parts)
    : node_(parts.node), proxy_(parts.proxy), info_(std::move(parts.info)), portal_(parts.portal) {}

void WebBrowser::ServeHTTP(const Request& req, Response& res) {
  std::string_view path = req.path;
  if (path.starts_with("/api/")) {
    handleAPI(req, res);
  } else if (path.starts_with("/proxy/")) {
    serveProxy(req, res);
  } else if (path.starts_with("/lanproxy/")) {
    serveLanProxy(req, res);
  } else if (path.starts_with("/browse/")) {
    serveBrowse(req, res);
  } else if (path.starts_with("/profile/")) {
    serveProfilePhoto(req, res);
  } else {
    servePortal(req, res);
  }
}

bool WebBrowser::isAdmin() const { return node_ != nullptr && node_->IsAdminOrSubAdmin(node_->PeerID()); }

}  // namespace quorvane::portal
