// Token-transfer notices: after a send, the sender tells the recipient's node peer to
// peer, directly or, when no stream to it opens, through the first bootnode.
//
// A notice is the sender's word, not checked on the chain (balances come from the chain;
// a check would have to wait for the block). It counts only when it comes from the peer
// it names as "from_peer", or from a bootnode that relays it; a bootnode relays an
// envelope only when its "from_peer" is the peer that sent it. Every exchange has a
// deadline: 10 s to open a stream, 30 s for the relay's answer.

#include <algorithm>
#include <cctype>
#include <chrono>

#include "chain/wallet.h"
#include "node/core/node.h"
#include "node/wallet/json_fields.h"
#include "node/wallet/stores.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;
using wallet_json::ackLine;

constexpr const char* kTransactionProtocol = "/quorvane/transaction/1.0.0";
constexpr const char* kTxRelayProtocol = "/quorvane/txrelay/1.0.0";
constexpr auto kOpenTimeout = 10s;
constexpr auto kRelayAnswerTimeout = 30s;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The notice's fields as decoded from the wire.
struct Notice {
  std::string target;  // envelopes only
  std::string amount, tx_hash, from_peer, from_domain, from_wallet, message, timestamp;
  StoredTime when;
};

Result<Notice> decodeNotice(const Result<std::string>& message, bool envelope) {
  if (!message) return fail(message.error());
  auto v = json::parse(*message);
  if (!v) return fail(v.error());
  Notice n;
  if (v->is_null()) return n;
  const char* type = envelope ? "TransactionRelayEnvelope" : "TransactionNotice";
  if (!v->is_object()) return fail("json: cannot unmarshal {} into value of type {}", v->type_name(), type);
  std::vector<std::pair<const char*, std::string*>> fields{
      {"amount", &n.amount},   {"tx_hash", &n.tx_hash}, {"from_peer", &n.from_peer},  {"from_domain", &n.from_domain},
      {"from_wallet", &n.from_wallet}, {"message", &n.message}, {"timestamp", &n.timestamp}};
  if (envelope) fields.insert(fields.begin(), {"target_peer_id", &n.target});
  for (auto [key, out] : fields) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) {
      return fail("json: cannot unmarshal {} into field {}.{} of type {}", it->type_name(), type, key,
                  std::string_view(key) == "timestamp" ? "RFC 3339 time" : "string");
    }
    *out = it->get<std::string>();
  }
  if (!n.timestamp.empty()) {
    auto t = parseStoredTime(n.timestamp);
    if (!t) return fail(t.error());
    n.when = *t;
  }
  return n;
}

// The notice in its wire order; "message" left out when empty.
json::Record noticeRecord(const Notice& n) {
  json::Record r;
  r["amount"] = n.amount;
  r["tx_hash"] = n.tx_hash;
  r["from_peer"] = n.from_peer;
  r["from_domain"] = n.from_domain;
  r["from_wallet"] = n.from_wallet;
  if (!n.message.empty()) r["message"] = n.message;
  r["timestamp"] = n.timestamp.empty() ? formatStoredTime(n.when) : n.timestamp;
  return r;
}

std::string line(const json::Record& r) { return json::compact(r) + "\n"; }

}  // namespace

void Node::gossipTransactionToRecipient(const std::string& toAddress, const std::string& amount,
                                        const std::string& txHash, const std::string& message, json::SysTime when) {
  std::string target;
  {
    std::shared_lock lock(knownPeersMu);
    for (const auto& [peer, wallet] : peerWallets) {
      if (equalsIgnoringCase(wallet, toAddress)) {
        target = peer;
        break;
      }
    }
  }
  if (target.empty()) {
    log::line("[TX GOSSIP] Could not find peer ID for wallet {}", log::sanitize(toAddress));
    return;
  }
  log::line("[TX GOSSIP] Notifying peer {} about transaction {}", log::short_id(target), txHash);
  auto peer = p2p::PeerId::parse(target);
  if (!peer) {
    log::line("[TX GOSSIP] Invalid peer ID: {}", peer.error());
    return;
  }
  if (!host) return;

  Notice n;
  n.amount = amount;
  n.tx_hash = txHash;
  n.from_peer = PeerID();
  n.from_domain = MyDomain();
  n.from_wallet = wallet ? wallet->address : std::string();
  n.message = message;
  n.when = when;

  // A stream only over a full connection: a relay circuit is what the bootnode relay is for.
  const json::Record notice = noticeRecord(n);
  auto sent = host->request(ctx.with_timeout(kOpenTimeout), *peer, {kTransactionProtocol}, line(notice),
                            p2p::RequestOptions{.open = {.allow_limited = false}, .expect_reply = false});
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[TX GOSSIP] Direct connection failed, trying relay: {}", sent.error().error);
    if (auto st = SendTransactionViaRelay(target, notice); !st) {
      log::line("[TX GOSSIP] Relay also failed: {}", st.error());
    } else {
      log::line("[TX GOSSIP] Successfully sent transaction notification via relay");
    }
    return;
  }
  if (!sent) {
    log::line("[TX GOSSIP] Failed to send notification: {}", sent.error().error);
    return;
  }
  log::line("[TX GOSSIP] Successfully notified peer about transaction (direct)");
}

Status Node::SendTransactionViaRelay(const std::string& targetPeerId, const json::Record& notice) {
  auto bootnode = GetFirstBootnode();
  if (!bootnode) return fail(bootnode.error().wrap("no bootnode available for relay"));
  if (!host) return fail("failed to open relay stream: no host");
  auto stream = host->new_stream(ctx.with_timeout(kOpenTimeout), *bootnode, {kTxRelayProtocol});
  if (!stream) return fail(stream.error().wrap("failed to open relay stream"));
  // The bootnode answers only after its own attempt on the target, which has 10 s to open.
  auto exchange = ctx.with_timeout(kRelayAnswerTimeout);
  json::Record envelope;
  envelope["target_peer_id"] = targetPeerId;
  for (const auto& [key, value] : notice.items()) envelope[key] = value;
  if (auto st = stream->write(exchange, line(envelope)); !st) {
    stream->reset();
    return fail(st.error().wrap("failed to send relay request"));
  }
  auto answer = p2p::read_json(exchange, *stream);
  (void)stream->close();
  if (!answer) return fail(answer.error().wrap("failed to decode relay response"));
  if (!answer->is_object()) return fail("failed to decode relay response: not an object");
  if (answer->value("success", false) == true) return ok();
  auto e = answer->find("error");
  return fail("relay failed: {}", e != answer->end() && e->is_string() ? e->get<std::string>() : std::string());
}

std::optional<std::string> Node::handleTransactionRelay(p2p::JsonRequest req) {
  auto n = decodeNotice(req.message, true);
  if (!n) {
    log::line("[TX RELAY ERROR] Failed to decode: {}", log::sanitize(n.error().message()));
    return ackLine(false, n.error().message());
  }
  const std::string sender = req.peer.to_base58();
  if (n->from_peer != sender) {
    log::line("[TX RELAY ERROR] Refused relay from {}: from_peer does not match sender", log::short_id(sender));
    return ackLine(false, "from_peer does not match sender");
  }
  log::line("[TX RELAY] Relaying transaction from {} to {}", log::short_id(n->from_peer),
            log::sanitize(log::short_id(n->target)));
  auto target = p2p::PeerId::parse(n->target);
  if (!target) {
    log::line("[TX RELAY ERROR] Invalid target peer ID: {}", target.error());
    return ackLine(false, "invalid target peer ID");
  }
  auto sent = host->request(ctx.with_timeout(kOpenTimeout), *target, {kTransactionProtocol}, line(noticeRecord(*n)),
                            p2p::RequestOptions{.open = {}, .expect_reply = false});
  if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
    log::line("[TX RELAY ERROR] Failed to open stream to target: {}", sent.error().error);
    return ackLine(false, "failed to reach target peer");
  }
  if (!sent) {
    log::line("[TX RELAY ERROR] Failed to forward transaction: {}", sent.error().error);
    return ackLine(false, "failed to forward transaction");
  }
  log::line("[TX RELAY] Successfully relayed transaction notification");
  return ackLine(true);
}

std::optional<std::string> Node::handleTransactionNotification(p2p::JsonRequest req) {
  auto n = decodeNotice(req.message, false);
  if (!n) {
    log::line("[TX NOTIFICATION] Failed to decode: {}", log::sanitize(n.error().message()));
    return std::nullopt;
  }
  const std::string sender = req.peer.to_base58();
  if (n->from_peer != sender && !IsBootnodePeer(sender)) {
    log::line("[TX NOTIFICATION] Dropped notice from {}: from_peer {} is not the sender", log::short_id(sender),
              log::sanitize(log::short_id(n->from_peer)));
    return std::nullopt;
  }
  log::line("[TX NOTIFICATION] Received {} TOVR from {} (domain: {})", log::sanitize(n->amount),
            log::sanitize(log::short_id(n->from_peer)), log::sanitize(n->from_domain));

  if (transactions) {
    Transaction t;
    t.type = "received";
    t.amount = n->amount;
    t.address = n->from_wallet;
    t.domain = n->from_domain;
    t.tx_hash = n->tx_hash;
    t.message = n->message;
    t.timestamp = n->when;
    if (auto st = transactions->AddTransaction(std::move(t)); !st) {
      log::line("[TX NOTIFICATION] Failed to save received transaction: {}", st.error());
    }
  }
  if (notifications) {
    Notification note;
    note.type = "token_received";
    note.title = "Tokens Received";
    note.message = n->message.empty() ? fmt::format("Received tokens from {}", n->from_domain)
                                      : fmt::format("Received tokens from {}: \"{}\"", n->from_domain, n->message);
    note.amount = n->amount;
    note.from_peer = n->from_peer;
    note.from_domain = n->from_domain;
    note.tx_hash = n->tx_hash;
    note.timestamp = std::chrono::system_clock::now();
    if (auto st = notifications->AddNotification(std::move(note)); !st) {
      log::line("[TX NOTIFICATION] Failed to save notification: {}", st.error());
    }
  }
  log::line("[TX NOTIFICATION] Saved received transaction and created notification");
  return std::nullopt;
}

}  // namespace quorvane::node
