#include "node/wallet/stores.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "node/wallet/json_fields.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using wallet_json::readBool;
using wallet_json::readText;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Status readTime(const json::Json& v, const char* key, StoredTime& out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail("parsing time {} as RFC 3339: not a text", it->dump());
  auto t = parseStoredTime(it->get<std::string>());
  if (!t) return fail(t.error());
  out = *t;
  return ok();
}

std::string listText(const std::vector<json::Record>& items) {
  json::Record arr = json::Record::array();
  for (auto& i : items) arr.push_back(i);
  return json::indented(arr);
}

Result<std::string> readStore(const std::filesystem::path& path, bool& missing) {
  missing = false;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    missing = true;
    return std::string();
  }
  return file::read_file(path);
}

template <typename T>
Result<std::vector<T>> parseList(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  std::vector<T> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return fail("json: cannot unmarshal {} into a list of records", v->type_name());
  for (const auto& e : *v) {
    auto item = T::fromJson(e);
    if (!item) return fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

template <typename T>
std::vector<T> newest(const std::vector<T>& list, int n) {
  if (n <= 0 || static_cast<std::size_t>(n) >= list.size()) return list;
  return {list.begin(), list.begin() + n};
}

std::string nowNanosText() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

}  // namespace

std::string formatStoredTime(const StoredTime& t) { return t ? json::format_time(*t) : std::string(kZeroTime); }

Result<StoredTime> parseStoredTime(std::string_view text) {
  if (text == kZeroTime) return StoredTime{};
  auto t = json::parse_time(text);
  if (!t) return fail(t.error());
  return StoredTime{*t};
}

// ---- Records ------------------------------------------------------------------------

json::Record Transaction::toJson() const {
  json::Record r;
  r["type"] = type;
  r["amount"] = amount;
  r["address"] = address;
  r["domain"] = domain;
  r["tx_hash"] = tx_hash;
  if (!message.empty()) r["message"] = message;
  r["timestamp"] = formatStoredTime(timestamp);
  return r;
}

Result<Transaction> Transaction::fromJson(const json::Json& v) {
  Transaction t;
  if (v.is_null()) return t;
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type Transaction", v.type_name());
  for (auto [key, field] : {std::pair{"type", &t.type}, {"amount", &t.amount}, {"address", &t.address},
                            {"domain", &t.domain}, {"tx_hash", &t.tx_hash}, {"message", &t.message}}) {
    if (auto st = readText(v, key, *field, "Transaction"); !st) return fail(st.error());
  }
  if (auto st = readTime(v, "timestamp", t.timestamp); !st) return fail(st.error());
  return t;
}

json::Record Notification::toJson() const {
  json::Record r;
  r["id"] = id;
  r["type"] = type;
  r["title"] = title;
  r["message"] = message;
  if (!amount.empty()) r["amount"] = amount;
  if (!from_peer.empty()) r["from_peer"] = from_peer;
  if (!from_domain.empty()) r["from_domain"] = from_domain;
  if (!tx_hash.empty()) r["tx_hash"] = tx_hash;
  r["timestamp"] = formatStoredTime(timestamp);
  r["read"] = read;
  return r;
}

Result<Notification> Notification::fromJson(const json::Json& v) {
  Notification n;
  if (v.is_null()) return n;
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type Notification", v.type_name());
  for (auto [key, field] : {std::pair{"id", &n.id}, {"type", &n.type}, {"title", &n.title}, {"message", &n.message},
                            {"amount", &n.amount}, {"from_peer", &n.from_peer}, {"from_domain", &n.from_domain},
                            {"tx_hash", &n.tx_hash}}) {
    if (auto st = readText(v, key, *field, "Notification"); !st) return fail(st.error());
  }
  if (auto st = readTime(v, "timestamp", n.timestamp); !st) return fail(st.error());
  if (auto st = readBool(v, "read", n.read, "Notification"); !st) return fail(st.error());
  return n;
}

// ---- Transactions ---------------------------------------------------------------------

TransactionsManager::TransactionsManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}

void TransactionsManager::load() {
  bool missing = false;
  auto text = readStore(std::filesystem::path(dataDir_) / "transactions.json", missing);
  if (missing) return;
  if (!text) {
    log::line("[TRANSACTIONS] Error loading transactions: {}", text.error());
    return;
  }
  auto list = parseList<Transaction>(*text);
  if (!list) {
    log::line("[TRANSACTIONS] Error parsing transactions: {}", list.error());
    return;
  }
  std::size_t n = list->size();
  {
    std::unique_lock lock(mu_);
    transactions_ = std::move(*list);
  }
  log::line("[TRANSACTIONS] Loaded {} transactions", n);
}

Status TransactionsManager::save() {
  std::lock_guard order(saveMu_);
  return saveLocked();
}

Status TransactionsManager::saveLocked() {
  std::vector<json::Record> items;
  {
    std::shared_lock lock(mu_);
    items.reserve(transactions_.size());
    for (const auto& t : transactions_) items.push_back(t.toJson());
  }
  auto st = file::write_file_atomic(std::filesystem::path(dataDir_) / "transactions.json", listText(items), 0600);
  if (!st) return fail(st.error().wrap("failed to write transactions"));
  return ok();
}

Status TransactionsManager::AddTransaction(Transaction tx) {
  std::lock_guard order(saveMu_);
  {
    std::unique_lock lock(mu_);
    if (!tx.tx_hash.empty() &&
        std::any_of(transactions_.begin(), transactions_.end(), [&](const Transaction& t) { return t.tx_hash == tx.tx_hash; })) {
      return ok();
    }
    transactions_.insert(transactions_.begin(), std::move(tx));
    if (transactions_.size() > kMaxTransactions) transactions_.resize(kMaxTransactions);
  }
  return saveLocked();
}

std::vector<Transaction> TransactionsManager::GetRecentTransactions(int n) const {
  std::shared_lock lock(mu_);
  return newest(transactions_, n);
}

std::vector<Transaction> TransactionsManager::GetAllTransactions() const {
  std::shared_lock lock(mu_);
  return transactions_;
}

// ---- Notifications --------------------------------------------------------------------

NotificationsManager::NotificationsManager(std::string dataDir) : dataDir_(std::move(dataDir)) {}

Status NotificationsManager::load() {
  std::unique_lock lock(mu_);
  bool missing = false;
  auto text = readStore(std::filesystem::path(dataDir_) / "notifications.json", missing);
  if (missing) return ok();
  if (!text) return fail(text.error());
  auto list = parseList<Notification>(*text);
  if (!list) return fail(list.error());
  notifications_ = std::move(*list);
  return ok();
}

Status NotificationsManager::save() {
  std::unique_lock lock(mu_);
  return saveLocked();
}

Status NotificationsManager::saveLocked() {
  std::vector<json::Record> items;
  items.reserve(notifications_.size());
  for (const auto& n : notifications_) items.push_back(n.toJson());
  return file::write_file_atomic(std::filesystem::path(dataDir_) / "notifications.json", listText(items), 0644);
}

Status NotificationsManager::AddNotification(Notification n) {
  std::unique_lock lock(mu_);
  if (n.id.empty()) n.id = nowNanosText();
  if (!n.timestamp) n.timestamp = std::chrono::system_clock::now();
  if (!n.tx_hash.empty() && std::any_of(notifications_.begin(), notifications_.end(),
                                        [&](const Notification& e) { return e.tx_hash == n.tx_hash; })) {
    return ok();
  }
  notifications_.insert(notifications_.begin(), std::move(n));
  if (notifications_.size() > kMaxNotifications) notifications_.resize(kMaxNotifications);
  return saveLocked();
}

std::vector<Notification> NotificationsManager::GetUnreadNotifications() const {
  std::shared_lock lock(mu_);
  std::vector<Notification> out;
  for (const auto& n : notifications_)
    if (!n.read) out.push_back(n);
  return out;
}

Status NotificationsManager::MarkAsRead(std::string_view id) {
  std::unique_lock lock(mu_);
  for (auto& n : notifications_) {
    if (n.id == id) {
      n.read = true;
      return saveLocked();
    }
  }
  return fail("notification not found");
}

Status NotificationsManager::MarkAllAsRead() {
  std::unique_lock lock(mu_);
  for (auto& n : notifications_) n.read = true;
  return saveLocked();
}

Status NotificationsManager::ClearAll() {
  std::unique_lock lock(mu_);
  notifications_.clear();
  return saveLocked();
}

std::vector<Notification> NotificationsManager::GetAllNotifications(int limit) const {
  std::shared_lock lock(mu_);
  return newest(notifications_, limit);
}

int NotificationsManager::GetUnreadCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(std::count_if(notifications_.begin(), notifications_.end(), [](const Notification& n) { return !n.read; }));
}

}  // namespace quorvane::node
