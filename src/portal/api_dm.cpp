// Direct-message routes: sending, reading conversations, pending and accepted ones, edits
// and deletions of sent messages, unread counts. Bodies are one JSON object; unknown keys
// are ignored, missing ones are empty, a key of the wrong type or a body that is no
// object is answered {"success": false, "error": "invalid request"}.

#include <chrono>
#include <optional>

#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "portal/web_browser.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;

constexpr auto kDmSendTimeout = 10s;
constexpr const char* kInvalidRequest = "invalid request";

// The request body's fields, read as a typed decoder would.
class Body {
 public:
  static std::optional<Body> parse(const Request& req) {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return std::nullopt;
    return Body(std::move(*v));
  }
  std::string text(const char* key) {
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return {};
    if (!it->is_string()) {
      ok_ = false;
      return {};
    }
    return it->get<std::string>();
  }
  std::int64_t integer(const char* key) {
    auto it = v_.find(key);
    if (it == v_.end() || it->is_null()) return 0;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      ok_ = false;
      return 0;
    }
    return it->get<std::int64_t>();
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  explicit Body(json::Json v) : v_(std::move(v)) {}
  json::Json v_;
  bool ok_ = true;
};

// Without a node (a portal built alone) these routes have nothing to answer from.
void answerStatus(Response& res, const Status& st) {
  if (!st) return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

// Any name registered to each peer, for the "domain" of the lists.
std::unordered_map<std::string, std::string> namesByPeer(const node::Node& n) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [name, owner] : n.ListDomains()) out.try_emplace(owner, name);
  return out;
}

std::string nameOf(const std::unordered_map<std::string, std::string>& names, const std::string& peer) {
  auto it = names.find(peer);
  return it == names.end() ? std::string() : it->second;
}

// Reads the body and the one peer key every conversation route takes.
std::optional<std::string> peerFrom(const Request& req, Response& res, const char* key) {
  auto body = Body::parse(req);
  std::string peer = body ? body->text(key) : std::string();
  if (!body || !body->ok()) {
    write_json_failure(res, kInvalidRequest);
    return std::nullopt;
  }
  return peer;
}

}  // namespace

void WebBrowser::apiSendDM(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = Body::parse(req);
  std::string peer = body ? body->text("peer") : "";
  std::string text = body ? body->text("text") : "";
  if (!body || !body->ok()) return write_json_failure(res, kInvalidRequest);
  // Not tied to the request; ended once the send returns, which stops a losing relay.
  Context scope = Context::background().with_cancel();
  auto st = node_->SendDirect(scope.with_timeout(kDmSendTimeout), peer, text);
  scope.cancel();
  answerStatus(res, st);
}

void WebBrowser::apiPollDMs(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto peer = peerFrom(req, res, "peer");
  if (!peer) return;
  json::Record out = json::Record::object();
  out["messages"] = node::dmMessagesJson(node_->GetDMs(*peer));
  out["success"] = true;
  write_json(res, out);
}

void WebBrowser::apiPendingDMs(const Request&, Response& res) {
  if (node_missing(node_, res)) return;
  auto pending = node_->GetPendingDMs();
  const auto names = namesByPeer(*node_);
  json::Record list = nullptr;
  for (const auto& [peer, messages] : pending) {
    json::Record e = json::Record::object();
    e["peer_id"] = peer;
    e["domain"] = nameOf(names, peer);
    e["messages"] = node::dmMessagesJson(messages);
    list.push_back(std::move(e));
  }
  json::Record out = json::Record::object();
  out["pending"] = std::move(list);
  out["success"] = true;
  write_json(res, out);
}

void WebBrowser::apiAcceptDM(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (auto peer = peerFrom(req, res, "peer_id")) answerStatus(res, node_->AcceptDMPeer(*peer));
}

void WebBrowser::apiDeleteDM(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (auto peer = peerFrom(req, res, "peer_id")) answerStatus(res, node_->DeleteDMConversation(*peer));
}

void WebBrowser::apiEditDMMessage(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = Body::parse(req);
  std::string peer = body ? body->text("peer_id") : "";
  std::int64_t index = body ? body->integer("message_index") : 0;
  std::string newText = body ? body->text("new_text") : "";
  if (!body || !body->ok()) return write_json_failure(res, kInvalidRequest);
  if (auto st = node_->EditDMMessage(peer, index, newText); !st) return answerStatus(res, st);
  node::Node* n = node_;
  (void)n->tasks->spawn("dm-edit-announce", [n, peer, index, newText](const Context& ctx) {
    (void)n->SendDMEditDelete(ctx, peer, "edit", index, newText);
  });
  answerStatus(res, ok());
}

void WebBrowser::apiDeleteDMMessage(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  auto body = Body::parse(req);
  std::string peer = body ? body->text("peer_id") : "";
  std::int64_t index = body ? body->integer("message_index") : 0;
  if (!body || !body->ok()) return write_json_failure(res, kInvalidRequest);
  if (auto st = node_->DeleteDMMessage(peer, index); !st) return answerStatus(res, st);
  node::Node* n = node_;
  (void)n->tasks->spawn("dm-delete-announce", [n, peer, index](const Context& ctx) {
    (void)n->SendDMEditDelete(ctx, peer, "delete", index, "");
  });
  answerStatus(res, ok());
}

void WebBrowser::apiDMNotifications(const Request&, Response& res) {
  if (node_missing(node_, res)) return;
  auto notes = node_->GetDMNotifications();
  const auto names = namesByPeer(*node_);
  json::Record list = nullptr;
  for (const auto& n : notes) {
    json::Record e = json::Record::object();
    e["peer_id"] = n.PeerID;
    e["domain"] = nameOf(names, n.PeerID);
    e["messages"] = node::dmMessagesJson(n.Messages);
    e["unread_count"] = n.UnreadCount;
    e["is_pending"] = n.IsPending;
    list.push_back(std::move(e));
  }
  json::Record out = json::Record::object();
  out["notifications"] = std::move(list);
  out["success"] = true;
  write_json(res, out);
}

void WebBrowser::apiMarkDMRead(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (auto peer = peerFrom(req, res, "peer_id")) answerStatus(res, node_->MarkDMsAsRead(*peer));
}

void WebBrowser::apiClearAllDMNotifications(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  answerStatus(res, node_->MarkAllDMsAsRead());
}

}  // namespace quorvane::portal
