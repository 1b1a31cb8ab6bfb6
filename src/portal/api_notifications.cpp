// Notification routes: the unread list, marking one read, clearing all. On an
// administrator node the list route also starts the background domain-payment merge,
// whose notifications show up at a later poll.

#include "node/core/node.h"
#include "node/wallet/stores.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

// A failure answered without a content type of its own: the body is sniffed as text.
void write_unlabelled_failure(Response& res, std::string_view error) {
  json::Json body = {{"success", false}, {"error", std::string(error)}};
  res.status = 200;
  res.set_content(json::write(body, {.trailing_newline = true}), "text/plain; charset=utf-8");
}

}  // namespace

void WebBrowser::apiGetNotifications(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  if (isAdmin()) syncDomainPaymentNotifications();
  json::Record list = json::Record::array();
  if (node_ != nullptr && node_->notifications) {
    for (const auto& n : node_->notifications->GetUnreadNotifications()) list.push_back(n.toJson());
  }
  json::Record answer;
  answer["notifications"] = std::move(list);
  answer["success"] = true;
  write_json(res, answer);
}

void WebBrowser::apiMarkNotificationRead(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto body = json::parse(req.body);
  std::string id;
  bool decoded = body && (body->is_object() || body->is_null());
  if (decoded && body->is_object()) {
    auto it = body->find("id");
    if (it != body->end() && it->is_string()) {
      id = it->get<std::string>();
    } else if (it != body->end() && !it->is_null()) {
      decoded = false;
    }
  }
  if (!decoded) return write_unlabelled_failure(res, "invalid request");
  if (node_ == nullptr || !node_->notifications) return write_unlabelled_failure(res, "notification not found");
  if (auto st = node_->notifications->MarkAsRead(id); !st) return write_unlabelled_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiClearNotifications(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  if (node_ != nullptr && node_->notifications) {
    if (auto st = node_->notifications->ClearAll(); !st) return write_json_failure(res, st.error().message());
  }
  write_json(res, json::Json{{"success", true}});
}

}  // namespace quorvane::portal
