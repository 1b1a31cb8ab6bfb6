// Domain-sale payments: the buyer's notice to one bootnode, the bootnode's order file and
// its answer to an administrator's pull, and the administrator node's merge.
//
// Payment notices are the buyer's word: nothing here checks them on the chain. The buyer
// of an order is always the remote peer of the notice's stream, whatever the notice says.

#include "node/wallet/domain_payments.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "chain/u256.h"
#include "chain/wallet.h"
#include "node/core/node.h"
#include "node/wallet/json_fields.h"
#include "node/wallet/stores.h"
#include "p2p/host.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDomainPaymentProtocol = "/quorvane/domain-payment/1.0.0";
constexpr const char* kDomainPaymentSyncProtocol = "/quorvane/domain-payment-sync/1.0.0";
// Per bootnode, from the connect to the answer.
constexpr auto kBootnodeExchangeTimeout = 10s;
constexpr auto kBootstrapAddrTtl = std::chrono::hours(24);

std::filesystem::path paymentsPath(const std::string& dataDir) {
  return std::filesystem::path(dataDir) / "domainpayments.json";
}

using wallet_json::ackLine;
using wallet_json::readBool;
using wallet_json::readInt;
using wallet_json::readText;

Result<json::Json> parseObject(const Result<std::string>& message) {
  if (!message) return fail(message.error());
  auto v = json::parse(*message);
  if (!v) return fail(v.error());
  if (!v->is_object() && !v->is_null()) return fail("json: cannot unmarshal {} into an object", v->type_name());
  return *v;
}

struct Bootnode {
  p2p::PeerId id;
  p2p::Multiaddr addr;
};

// The bootstrap addresses that carry a peer ID, in order.
std::vector<Bootnode> bootstrapBootnodes(const Node& node) {
  std::vector<Bootnode> out;
  for (const auto& text : node.Bootstrap) {
    auto ma = p2p::Multiaddr::parse(text);
    if (!ma) continue;
    auto id = ma->peer_id();
    if (!id) continue;
    out.push_back({*id, ma->without_peer()});
  }
  return out;
}

Status connectBootnode(Node& node, const Context& ctx, const Bootnode& b) {
  if (!node.host) return fail("no host");
  (void)node.host->add_addrs(b.id, {b.addr}, kBootstrapAddrTtl);
  return node.host->connect(ctx, b.id, {b.addr});
}

std::string sendErrorText(const p2p::SendError& e) { return e.error.message(); }

}  // namespace

// ---- Records and the file -------------------------------------------------------------

json::Record DomainPaymentRecord::toJson() const {
  json::Record r;
  r["orderId"] = orderId;
  r["domain"] = domain;
  r["buyerPeerId"] = buyerPeerId;
  r["buyerWallet"] = buyerWallet;
  r["amount"] = amount;
  r["txHash"] = txHash;
  r["timestamp"] = timestamp;
  r["seen"] = seen;
  return r;
}

Result<DomainPaymentRecord> DomainPaymentRecord::fromJson(const json::Json& v) {
  DomainPaymentRecord r;
  if (v.is_null()) return r;
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type DomainPaymentRecord", v.type_name());
  constexpr std::string_view type = "DomainPaymentRecord";
  for (auto [key, field] : {std::pair{"orderId", &r.orderId}, {"domain", &r.domain}, {"buyerPeerId", &r.buyerPeerId},
                            {"buyerWallet", &r.buyerWallet}, {"txHash", &r.txHash}}) {
    if (auto st = readText(v, key, *field, type); !st) return fail(st.error());
  }
  if (auto st = readInt(v, "amount", r.amount, type); !st) return fail(st.error());
  if (auto st = readInt(v, "timestamp", r.timestamp, type); !st) return fail(st.error());
  if (auto st = readBool(v, "seen", r.seen, type); !st) return fail(st.error());
  return r;
}

Result<std::vector<DomainPaymentRecord>> parseDomainPayments(const json::Json& v) {
  std::vector<DomainPaymentRecord> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("json: cannot unmarshal {} into a list of DomainPaymentRecord", v.type_name());
  for (const auto& e : v) {
    auto r = DomainPaymentRecord::fromJson(e);
    if (!r) return fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::unique_lock<std::mutex> DomainPaymentsFile::lock() {
  static std::mutex mu;
  return std::unique_lock(mu);
}

Result<std::vector<DomainPaymentRecord>> DomainPaymentsFile::read(const std::string& dataDir) {
  auto path = paymentsPath(dataDir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::vector<DomainPaymentRecord>{};
  auto text = file::read_file(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  return parseDomainPayments(*v);
}

Status DomainPaymentsFile::write(const std::string& dataDir, const std::vector<DomainPaymentRecord>& list) {
  auto path = paymentsPath(dataDir);
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  json::Record arr = json::Record::array();
  for (const auto& r : list) arr.push_back(r.toJson());
  return file::write_file_atomic(path, json::indented(arr), mode);
}

std::string wholeTokensToBaseUnits(std::int64_t amount) {
  const bool negative = amount < 0;
  // The magnitude of INT64_MIN does not fit an int64; it does fit the unsigned type.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  auto units = chain::U256::checked_mul(chain::U256(magnitude), 1'000'000'000'000'000'000ull);
  return (negative ? "-" : "") + units.value_or(chain::U256()).to_decimal();
}

// ---- Buyer side -----------------------------------------------------------------------

Status Node::SendDomainPaymentNotification(const std::string& domain, const std::string& txHash,
                                           std::int64_t amount) {
  json::Record notice;
  notice["domain"] = domain;
  notice["buyerPeerId"] = PeerID();
  notice["buyerWallet"] = wallet ? wallet->address : std::string();
  notice["txHash"] = txHash;
  notice["amount"] = amount;
  notice["timestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const std::string line = json::compact(notice) + "\n";

  for (const auto& b : bootstrapBootnodes(*this)) {
    const std::string id = b.id.to_base58();
    auto ctx = this->ctx.with_timeout(kBootnodeExchangeTimeout);
    if (auto st = connectBootnode(*this, ctx, b); !st) {
      log::line("[DOMAIN PAYMENT] Failed to connect to bootnode {}: {}", id, st.error());
      continue;
    }
    auto reply = host->request(ctx, b.id, {kDomainPaymentProtocol}, line);
    if (!reply && reply.error().stage == p2p::SendError::Stage::Open) {
      log::line("[DOMAIN PAYMENT] Failed to open stream to bootnode {}: {}", id, sendErrorText(reply.error()));
      continue;
    }
    if (!reply && reply.error().stage == p2p::SendError::Stage::Write) {
      log::line("[DOMAIN PAYMENT] Failed to send to bootnode {}: {}", id, sendErrorText(reply.error()));
      continue;
    }
    std::string refusal;
    if (!reply) {
      refusal = sendErrorText(reply.error());
    } else if (auto ack = json::parse(*reply); !ack || !ack->is_object()) {
      refusal = ack ? "invalid answer" : ack.error().message();
    } else if (ack->value("success", false) != true) {
      auto e = ack->find("error");
      refusal = e != ack->end() && e->is_string() ? e->get<std::string>() : std::string();
    } else {
      log::line("[DOMAIN PAYMENT] Stored on bootnode {}: domain={}, tx={}", id, log::sanitize(domain),
                log::sanitize(txHash));
      return ok();
    }
    log::line("[DOMAIN PAYMENT] Bootnode {} error: {}", id, log::sanitize(refusal));
  }
  return fail("failed to store domain payment: all bootnodes failed");
}

// ---- Bootnode side --------------------------------------------------------------------

std::optional<std::string> Node::handleDomainPaymentNotification(p2p::JsonRequest req) {
  DomainPaymentRecord notice;
  auto decoded = [&]() -> Status {
    auto v = parseObject(req.message);
    if (!v) return fail(v.error());
    if (v->is_null()) return ok();
    constexpr std::string_view type = "DomainPaymentNotice";
    for (auto [key, field] : {std::pair{"domain", &notice.domain}, {"buyerPeerId", &notice.buyerPeerId},
                              {"buyerWallet", &notice.buyerWallet}, {"txHash", &notice.txHash}}) {
      if (auto st = readText(*v, key, *field, type); !st) return st;
    }
    if (auto st = readInt(*v, "amount", notice.amount, type); !st) return st;
    return readInt(*v, "timestamp", notice.timestamp, type);
  }();
  // An order names what was bought and the transaction that paid for it; a notice without
  // them (null, {}) would only leave an empty order in the administrators' list.
  if (decoded && (notice.domain.empty() || notice.txHash.empty()))
    decoded = fail("invalid payment notice: domain and txHash are required");
  if (!decoded) {
    log::line("[DOMAIN PAYMENT] Failed to decode: {}", log::sanitize(decoded.error().message()));
    return ackLine(false, decoded.error().message());
  }
  const std::string buyer = req.peer.to_base58();
  log::line("[DOMAIN PAYMENT] Received payment: domain={}, buyer={}, tx={}", log::sanitize(notice.domain),
            buyer.size() > 16 ? log::short_id_dots(buyer) : buyer, log::sanitize(notice.txHash));
  if (auto st = storeDomainPayment(notice.domain, buyer, notice.buyerWallet, notice.txHash, notice.amount,
                                   notice.timestamp);
      !st) {
    log::line("[DOMAIN PAYMENT] Failed to save: {}", st.error());
    return ackLine(false, st.error().message());
  }
  return ackLine(true);
}

Status Node::storeDomainPayment(const std::string& domain, const std::string& buyerPeerId,
                                const std::string& buyerWallet, const std::string& txHash, std::int64_t amount,
                                std::int64_t timestamp) {
  auto guard = DomainPaymentsFile::lock();
  auto list = DomainPaymentsFile::read(dataDir).value_or(std::vector<DomainPaymentRecord>{});
  if (std::any_of(list.begin(), list.end(), [&](const DomainPaymentRecord& r) { return r.txHash == txHash; })) {
    log::line("[DOMAIN PAYMENT] Duplicate txHash {}, skipping", log::sanitize(txHash));
    return ok();
  }
  DomainPaymentRecord order;
  order.orderId = "ORD-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
  order.domain = domain;
  order.buyerPeerId = buyerPeerId;
  order.buyerWallet = buyerWallet;
  order.amount = amount;
  order.txHash = txHash;
  order.timestamp = timestamp;
  list.insert(list.begin(), order);
  if (auto st = DomainPaymentsFile::write(dataDir, list); !st) {
    return fail(st.error().wrap("failed to write domainpayments.json"));
  }
  log::line("[DOMAIN PAYMENT] Stored order {} for domain {}", order.orderId, log::sanitize(domain));
  return ok();
}

std::vector<DomainPaymentRecord> Node::loadStoredDomainPayments() const {
  auto guard = DomainPaymentsFile::lock();
  return DomainPaymentsFile::read(dataDir).value_or(std::vector<DomainPaymentRecord>{});
}

std::optional<std::string> Node::handleDomainPaymentSync(p2p::JsonRequest req) {
  const std::string sender = req.peer.to_base58();
  if (!IsAdminOrSubAdmin(sender)) {
    log::line("[DOMAIN PAYMENT SYNC] Rejected sync request from non-admin: {}", log::short_id(sender));
    return ackLine(false, "not authorized");
  }
  std::int64_t since = 0;
  auto v = parseObject(req.message);
  Status decoded = v ? (v->is_null() ? ok() : readInt(*v, "since", since, "DomainPaymentSyncRequest"))
                     : Status(std::unexpected(v.error()));
  if (!decoded) return ackLine(false, decoded.error().message());

  // Records keep their field order on the wire; no selection is sent as null.
  json::Record payments = nullptr;
  for (const auto& r : loadStoredDomainPayments()) {
    if (r.timestamp > since) payments.push_back(r.toJson());
  }
  log::line("[DOMAIN PAYMENT SYNC] Sending {} payments (since {}) to admin", payments.is_array() ? payments.size() : 0,
            since);
  json::Record answer;
  answer["success"] = true;
  answer["payments"] = std::move(payments);
  return json::compact(answer) + "\n";
}

// ---- Administrator side ---------------------------------------------------------------

std::vector<DomainPaymentRecord> Node::SyncDomainPaymentsFromBootnodes(std::int64_t since) {
  std::vector<DomainPaymentRecord> out;
  std::unordered_set<std::string> taken;
  const std::string request = json::compact(json::Json{{"since", since}}) + "\n";
  for (const auto& b : bootstrapBootnodes(*this)) {
    const std::string id = b.id.to_base58();
    auto ctx = this->ctx.with_timeout(kBootnodeExchangeTimeout);
    if (auto st = connectBootnode(*this, ctx, b); !st) {
      log::line("[DOMAIN PAYMENT SYNC] Failed to connect to bootnode {}: {}", id, st.error());
      continue;
    }
    auto reply = host->request(ctx, b.id, {kDomainPaymentSyncProtocol}, request);
    if (!reply && reply.error().stage == p2p::SendError::Stage::Open) {
      log::line("[DOMAIN PAYMENT SYNC] Failed to open sync stream to {}: {}", id, sendErrorText(reply.error()));
      continue;
    }
    std::string error;
    std::optional<std::vector<DomainPaymentRecord>> got;
    if (reply) {
      if (auto v = json::parse(*reply); v && v->is_object()) {
        auto e = v->find("error");
        if (e != v->end() && e->is_string()) error = e->get<std::string>();
        if (v->value("success", false) == true) {
          auto p = v->find("payments");
          auto list = p == v->end() ? Result<std::vector<DomainPaymentRecord>>{} : parseDomainPayments(*p);
          if (list) got = std::move(*list);
        }
      }
    }
    if (!got) {
      log::line("[DOMAIN PAYMENT SYNC] Bootnode {} error: {}", id, log::sanitize(error));
      continue;
    }
    for (auto& r : *got) {
      if (taken.insert(r.txHash).second) out.push_back(std::move(r));
    }
    log::line("[DOMAIN PAYMENT SYNC] Got {} payments from bootnode {}", got->size(), id);
  }
  return out;
}

DomainPaymentMerge mergeDomainPayments(Node& node) {
  auto pulled = node.SyncDomainPaymentsFromBootnodes(0);
  DomainPaymentMerge m;
  auto guard = DomainPaymentsFile::lock();
  m.payments = DomainPaymentsFile::read(node.dataDir).value_or(std::vector<DomainPaymentRecord>{});
  std::unordered_set<std::string> known;
  for (const auto& r : m.payments) known.insert(r.txHash);
  for (auto& r : pulled) {
    if (!known.insert(r.txHash).second) continue;
    m.payments.push_back(r);
    m.added.push_back(std::move(r));
  }
  if (!m.added.empty()) {
    std::stable_sort(m.payments.begin(), m.payments.end(),
                     [](const DomainPaymentRecord& a, const DomainPaymentRecord& b) { return a.timestamp > b.timestamp; });
    if (auto st = DomainPaymentsFile::write(node.dataDir, m.payments); !st) {
      log::line("[DOMAIN PAYMENT SYNC] Failed to save payments: {}", st.error());
    }
  }
  return m;
}

void syncDomainPaymentNotificationsOnce(Node& node) {
  auto m = mergeDomainPayments(node);
  for (const auto& r : m.added) {
    if (node.notifications) {
      Notification n;
      n.type = "domain_payment";
      n.title = "Domain Payment Received";
      n.message = fmt::format("{} registered for {} TOVR", r.domain, r.amount);
      n.amount = std::to_string(r.amount);
      n.from_peer = r.buyerPeerId;
      n.tx_hash = r.txHash;
      if (auto st = node.notifications->AddNotification(std::move(n)); !st) {
        log::line("[DOMAIN PAYMENT SYNC] Failed to save notification: {}", st.error());
      }
    }
    if (node.transactions) {
      Transaction t;
      t.type = "received";
      t.amount = wholeTokensToBaseUnits(r.amount);
      t.address = r.buyerWallet;
      t.domain = r.domain;
      t.tx_hash = r.txHash;
      t.timestamp = json::SysTime(std::chrono::milliseconds(r.timestamp));
      if (auto st = node.transactions->AddTransaction(std::move(t)); !st) {
        log::line("[TRANSACTIONS] Failed to save transaction: {}", st.error());
      }
    }
  }
  log::line("[DOMAIN PAYMENT SYNC] Background: merged {} new payments", m.added.size());
}

}  // namespace quorvane::node
