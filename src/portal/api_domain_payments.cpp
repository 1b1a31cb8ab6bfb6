// Domain-sale payment routes: reporting a payment to a bootnode, the administrators'
// merged list with its totals, and marking every order seen. The list, mark-seen and the
// background merge act only on an administrator node.

#include <chrono>
#include <set>

#include "node/core/node.h"
#include "node/wallet/domain_payments.h"
#include "portal/web_browser.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;

// At most one background merge starts per this period.
constexpr auto kBackgroundMergePeriod = 30s;

json::Record paymentsJson(const std::vector<node::DomainPaymentRecord>& list) {
  json::Record arr = json::Record::array();
  for (const auto& r : list) arr.push_back(r.toJson());
  return arr;
}

}  // namespace

void WebBrowser::apiNotifyDomainPayment(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  std::string domain, txHash;
  std::int64_t amount = 0;
  auto decoded = [&]() -> Status {
    auto v = json::parse(req.body);
    if (!v) return fail(v.error());
    if (v->is_null()) return ok();
    if (!v->is_object()) return fail("json: cannot unmarshal {} into a payment report", v->type_name());
    for (auto [key, out] : {std::pair{"domain", &domain}, {"txHash", &txHash}}) {
      auto it = v->find(key);
      if (it == v->end() || it->is_null()) continue;
      if (!it->is_string()) return fail("json: cannot unmarshal {} into field .{} of type string", it->type_name(), key);
      *out = it->get<std::string>();
    }
    if (auto it = v->find("amount"); it != v->end() && !it->is_null()) {
      if (!it->is_number_integer() ||
          (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return fail("json: cannot unmarshal {} {} into field .amount of type int", it->type_name(), it->dump());
      }
      amount = it->get<std::int64_t>();
    }
    return ok();
  }();
  if (!decoded) return write_json_failure(res, "Invalid request: " + decoded.error().message());
  log::line("[DOMAIN PAYMENT] Sending payment to bootnode: domain={}, tx={}, amount={}", log::sanitize(domain),
            log::sanitize(txHash), amount);
  if (node_ == nullptr) return write_json_failure(res, "Failed to store payment on bootnode: no node");
  if (auto st = node_->SendDomainPaymentNotification(domain, txHash, amount); !st) {
    log::line("[DOMAIN PAYMENT] Failed: {}", st.error());
    return write_json_failure(res, "Failed to store payment on bootnode: " + st.error().message());
  }
  log::line("[DOMAIN PAYMENT] Stored on bootnode successfully");
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiDomainPayments(const Request&, Response& res) {
  if (node_ == nullptr || !isAdmin()) {
    json::Record answer;
    answer["isAdmin"] = false;
    answer["payments"] = json::Record::array();
    answer["success"] = true;
    return write_json(res, answer);
  }
  auto merged = node::mergeDomainPayments(*node_);
  if (!merged.added.empty()) {
    log::line("[DOMAIN PAYMENT SYNC] Merged {} new payments from bootnodes", merged.added.size());
  }
  std::set<std::string> domains;
  std::uint64_t total = 0;  // wraps like the sum of 64-bit integers, never undefined
  for (const auto& r : merged.payments) {
    domains.insert(r.domain);
    total += static_cast<std::uint64_t>(r.amount);
  }
  json::Record answer;
  answer["isAdmin"] = true;
  answer["payments"] = paymentsJson(merged.payments);
  answer["success"] = true;
  answer["totalDomains"] = domains.size();
  answer["totalOrders"] = merged.payments.size();
  answer["totalPayments"] = static_cast<std::int64_t>(total);
  write_json(res, answer);
}

void WebBrowser::apiMarkPaymentsSeen(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  if (node_ == nullptr || !isAdmin()) return write_json_failure(res, "Not authorized (not admin)");
  auto guard = node::DomainPaymentsFile::lock();
  auto list = node::DomainPaymentsFile::read(node_->dataDir);
  if (!list) return write_json_failure(res, "Failed to load payments: " + list.error().message());
  for (auto& r : *list) r.seen = true;
  if (auto st = node::DomainPaymentsFile::write(node_->dataDir, *list); !st) {
    return write_json_failure(res, "Failed to save payments: " + st.error().message());
  }
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::syncDomainPaymentNotifications() {
  if (node_ == nullptr || !node_->tasks) return;
  {
    std::lock_guard lock(domainPaymentSyncMu_);
    auto now = std::chrono::system_clock::now();
    if (domainPaymentSyncLast_ != std::chrono::system_clock::time_point{} &&
        now - domainPaymentSyncLast_ < kBackgroundMergePeriod) {
      return;
    }
    domainPaymentSyncLast_ = now;
  }
  // The task holds the node only, never the portal, so it may outlive the request.
  node::Node* n = node_;
  (void)n->tasks->spawn("domain-payment-merge", [n](const Context&) { node::syncDomainPaymentNotificationsOnce(*n); });
}

}  // namespace quorvane::portal
