// Domain routes: the name list, the user's own register and delete, and the
// administrator's removal of any name. Every answer has status 200; writes get a 150 s
// deadline of their own, not tied to the HTTP client.

#include <chrono>

#include "chain/peer_manager.h"
#include "node/core/node.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

constexpr auto kDomainWriteTimeout = std::chrono::seconds(150);

// The body's "domain" text; nullopt when the body is not an object with a text there.
std::optional<std::string> postedDomain(const Request& req) {
  auto body = json::parse(req.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("domain");
  if (it == body->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void WebBrowser::apiListDomains(const Request& req, Response& res) {
  if (!node_) return write_json(res, json::Json{{"domains", json::Json::object()}});
  auto entries = node_->ListDomainsWithWallets();
  const bool includeBanned = req.has_param("includeBanned") && req.get_param_value("includeBanned") == "true";
  json::Json domains = json::Json::object();
  Context ctx = Context::background().with_timeout(std::chrono::seconds(30));
  for (auto& [name, fields] : entries) {
    if (!includeBanned && node_->peerManager) {
      auto peer = fields.find("peerId");
      if (peer != fields.end() && !peer->second.empty()) {
        auto status = node_->peerManager->CheckPeerStatus(ctx, peer->second);
        if (status && *status == chain::PeerStatusBlacklisted) continue;
      }
    }
    json::Json entry = json::Json::object();
    for (auto& [k, v] : fields) entry[k] = v;
    domains[name] = std::move(entry);
  }
  write_json(res, json::Json{{"domains", domains}});
}

void WebBrowser::apiRegisterDomain(const Request& req, Response& res) {
  if (!node_) return write_json_failure(res, "node not available");
  auto domain = postedDomain(req);
  if (!domain) return write_json_failure(res, "invalid request");
  Context ctx = Context::background().with_timeout(kDomainWriteTimeout);
  auto r = node_->SendDomainRequest(ctx, "register", *domain);
  if (!r) return write_json_failure(res, r.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiDeleteDomain(const Request&, Response& res) {
  if (!node_) return write_json_failure(res, "node not available");
  Context ctx = Context::background().with_timeout(kDomainWriteTimeout);
  const std::string label = node_->GetMyRegisteredDomain(ctx);
  if (label.empty()) return write_json_failure(res, "no domain registered");
  auto r = node_->SendDomainRequest(ctx, "delete", label);
  if (!r) return write_json_failure(res, r.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiAdminDeleteDomain(const Request& req, Response& res) {
  if (!isAdmin()) return write_json_failure(res, "Admin access required");
  auto domain = postedDomain(req);
  if (!domain || domain->empty()) return write_json_failure(res, "invalid request");
  if (!node_) return write_json_failure(res, "node not available");
  Context ctx = Context::background().with_timeout(kDomainWriteTimeout);
  if (auto st = node_->AdminUnregisterDomain(ctx, *domain); !st) return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

}  // namespace quorvane::portal
