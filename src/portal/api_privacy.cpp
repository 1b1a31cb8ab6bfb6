// Privacy routes: the user's own settings, and what the node has heard of other peers'
// settings. None reaches the network; a change starts the push to the bootnodes in the
// background.

#include "node/core/node.h"
#include "node/messaging/privacy.h"
#include "portal/web_browser.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

// Without a node (a portal built alone) these routes have nothing to answer from.
// The request's JSON object, or the decoder's error.
Result<json::Json> bodyObject(const Request& req) {
  auto v = json::parse(req.body);
  if (!v) return fail(v.error());
  if (!v->is_object() && !v->is_null())
    return fail("json: cannot unmarshal {} into value of type object", v->type_name());
  return v;
}

}  // namespace

void WebBrowser::apiPrivacySettings(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  res.set_header("Content-Type", "application/json");
  if (req.method == "GET") {
    const auto s = node_->GetPrivacySettings();
    write_json(res, json::Json{{"success", true},
                               {"blockIncomingMessages", s.BlockIncomingMessages},
                               {"blockIncomingCalls", s.BlockIncomingCalls},
                               {"allowedMessagePeers", s.AllowedMessagePeers},
                               {"allowedCallPeers", s.AllowedCallPeers}});
    return;
  }
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  log::line("[PRIVACY API] POST /api/privacy - Received request to update privacy settings");
  auto body = bodyObject(req);
  auto settings = body ? node::parsePrivacySettings(*body) : fail(body.error());
  if (!settings) {
    log::line("[PRIVACY API] ERROR: Failed to decode request: {}", settings.error());
    return write_json_failure(res, "Invalid request: " + settings.error().message());
  }
  log::line("[PRIVACY API] Request: BlockMessages={}, BlockCalls={}, AllowedMsgs={}, AllowedCalls={}",
            settings->BlockIncomingMessages, settings->BlockIncomingCalls, settings->AllowedMessagePeers.size(),
            settings->AllowedCallPeers.size());
  if (auto st = node_->SetPrivacySettings(*settings); !st) {
    log::line("[PRIVACY API] ERROR: Failed to save settings: {}", st.error());
    return write_json_failure(res, "Failed to save settings: " + st.error().message());
  }
  log::line("[PRIVACY API] Successfully updated privacy settings");
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiPrivacyCheckPeer(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  res.set_header("Content-Type", "application/json");
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto body = bodyObject(req);
  Result<std::string> peer = fail("");
  if (body) {
    auto it = body->is_object() ? body->find("peerId") : body->end();
    if (!body->is_object() || it == body->end() || it->is_null()) {
      peer = std::string();
    } else if (it->is_string()) {
      peer = it->get<std::string>();
    } else {
      peer = fail("json: cannot unmarshal {} into field .peerId of type string", it->type_name());
    }
  } else {
    peer = fail(body.error());
  }
  if (!peer) return write_json_failure(res, "Invalid request: " + peer.error().message());
  auto allowed = node_->CheckPeerPrivacy(*peer);
  write_json(res, json::Json{{"success", true}, {"allowed", allowed.value_or(true)}});
}

void WebBrowser::apiNetworkPrivacy(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  res.set_header("Content-Type", "application/json");
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  json::Record privacy = json::Record::object();
  auto all = node_->GetAllPeersPrivacy();
  std::map<std::string, std::shared_ptr<node::NetworkPrivacySettings>> ordered(all.begin(), all.end());
  for (const auto& [peer, record] : ordered) {
    if (record) privacy[peer] = node::networkPrivacyJson(*record);
  }
  json::Record out = json::Record::object();
  out["privacy"] = std::move(privacy);
  out["success"] = true;
  write_json(res, out);
}

}  // namespace quorvane::portal
