// Nudge routes: sending one to a peer who has written to us, and draining the received
// ones for the web app's poll.

#include <chrono>

#include "node/core/node.h"
#include "node/messaging/nudges.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;

constexpr auto kNudgeTimeout = 15s;

}  // namespace

void WebBrowser::apiSendNudge(const Request& req, Response& res) {
  if (!node_) return write_error(res, 503, "node not running");
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto body = json::parse(req.body);
  std::string peer;
  bool valid = body && body->is_object();
  if (valid) {
    auto it = body->find("peer_id");
    if (it != body->end() && it->is_string()) peer = it->get<std::string>();
    else if (it != body->end() && !it->is_null()) valid = false;
  }
  if (!valid) return write_json_failure(res, "invalid request");
  // Ended once the send returns, which stops a path still opening its stream.
  Context scope = Context::background().with_cancel();
  auto st = node_->SendNudge(scope.with_timeout(kNudgeTimeout), peer);
  scope.cancel();
  if (!st) return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiPollNudges(const Request&, Response& res) {
  if (!node_) return write_error(res, 503, "node not running");
  json::Record list = nullptr;
  for (const auto& e : node_->DrainNudges()) list.push_back(node::nudgeEventJson(e));
  json::Record out = json::Record::object();
  out["success"] = true;
  out["nudges"] = std::move(list);
  write_json(res, out);
}

}  // namespace quorvane::portal
