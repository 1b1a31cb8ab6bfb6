// Moderation routes: ban and unban through the administration bootnode, the contract
// console, and the node's own ban status. The admin routes check no rights themselves:
// the bootnode (bans, registry writes) or the contract (peer-management writes) decides.

#include <chrono>

#include "node/core/node.h"
#include "portal/web_browser.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

constexpr auto kBanCheckTimeout = std::chrono::seconds(10);

// {"success": false, "error": message} as the JSON encoder writes it, no content type.
void writeAdminFailure(Response& res, std::string_view message) {
  json::Json body{{"success", false}, {"error", message}};
  res.status = 200;
  res.body = json::write(body) + "\n";
}

std::optional<std::string> postedPeerId(const Request& req) {
  auto body = json::parse(req.body);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  if (body->is_null()) return std::string();
  auto it = body->find("peer_id");
  if (it == body->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct ConsoleCall {
  std::string function;
  json::Json args;
  std::string contract;
};

std::optional<ConsoleCall> postedConsoleCall(const Request& req) {
  auto body = json::parse(req.body);
  if (!body || !(body->is_object() || body->is_null())) return std::nullopt;
  ConsoleCall call;
  if (body->is_null()) body = json::Json::object();
  auto text = [&](const char* key, std::string& out) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("function", call.function) || !text("contract", call.contract)) return std::nullopt;
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    call.args = *it;
  }
  if (call.contract.empty()) call.contract = "domains";
  return call;
}

void banRouteOn(node::Node* node, const Request& req, Response& res, Status (node::Node::*op)(const std::string&)) {
  auto peerId = postedPeerId(req);
  if (!peerId) return writeAdminFailure(res, "invalid request");
  if (!node) return writeAdminFailure(res, "node not running");
  if (auto st = (node->*op)(*peerId); !st) return writeAdminFailure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

using ConsoleOp = Result<json::Json> (node::Node::*)(const std::string&, const json::Json&, const std::string&);

void consoleRouteOn(node::Node* node, const Request& req, Response& res, ConsoleOp op) {
  auto call = postedConsoleCall(req);
  if (!call) return writeAdminFailure(res, "invalid request");
  if (!node) return writeAdminFailure(res, "node not running");
  auto result = (node->*op)(call->function, call->args, call->contract);
  if (!result) return writeAdminFailure(res, result.error().message());
  write_json(res, *result);
}

}  // namespace

void WebBrowser::apiBanPeer(const Request& req, Response& res) { banRouteOn(node_, req, res, &node::Node::BanPeer); }

void WebBrowser::apiUnbanPeer(const Request& req, Response& res) { banRouteOn(node_, req, res, &node::Node::UnbanPeer); }

void WebBrowser::apiContractRead(const Request& req, Response& res) {
  consoleRouteOn(node_, req, res, &node::Node::CallContractRead);
}

void WebBrowser::apiContractWrite(const Request& req, Response& res) {
  consoleRouteOn(node_, req, res, &node::Node::CallContractWrite);
}

void WebBrowser::apiBanStatus(const Request&, Response& res) {
  const bool banned = node_ && node_->IsSelfBanned();
  log::line("[HTTP] /api/ban/status called - isBanned={}", banned);
  write_json(res, json::Json{{"success", true}, {"isBanned", banned}});
}

void WebBrowser::apiBanCheck(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  if (!node_) return write_json_failure(res, "Failed to check ban status: node not running");
  auto banned = node_->CheckSelfBanStatus(node_->ctx.with_timeout(kBanCheckTimeout));
  if (!banned) return write_json_failure(res, "Failed to check ban status: " + banned.error().message());
  write_json(res, json::Json{{"success", true}, {"isBanned", *banned}});
}

}  // namespace quorvane::portal
