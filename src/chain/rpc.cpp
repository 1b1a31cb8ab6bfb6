#include "chain/rpc.h"

#include <httplib.h>

#include <algorithm>

namespace quorvane::chain {
namespace {

Result<Bytes> parse_data(const json::Json& v) {
  if (!v.is_string()) return fail("expected hex data, got {}", v.dump());
  return from_hex(v.get<std::string>());
}

Result<U256> parse_quantity(const json::Json& v) {
  if (!v.is_string()) return fail("expected hex quantity, got {}", v.dump());
  auto s = v.get<std::string>();
  if (!s.starts_with("0x") && !s.starts_with("0X")) return fail("hex quantity without 0x prefix: {}", s);
  return U256::from_hex(s);
}

Result<Address> parse_address_field(const json::Json& v) {
  auto b = parse_data(v);
  if (!b) return fail(b.error());
  if (b->size() != 20) return fail("address of {} bytes", b->size());
  Address a{};
  std::copy(b->begin(), b->end(), a.begin());
  return a;
}

Result<Hash32> parse_hash_field(const json::Json& v) {
  if (!v.is_string()) return fail("expected a 32-byte hash, got {}", v.dump());
  return hash_from_hex(v.get<std::string>());
}

Result<Log> parse_log(const json::Json& j) {
  if (!j.is_object()) return fail("log entry is not an object");
  Log log;
  auto addr = parse_address_field(j.value("address", json::Json()));
  if (!addr) return fail(addr.error().wrap("log address"));
  log.address = *addr;
  if (j.contains("topics") && j["topics"].is_array()) {
    for (const auto& t : j["topics"]) {
      auto h = parse_hash_field(t);
      if (!h) return fail(h.error().wrap("log topic"));
      log.topics.push_back(*h);
    }
  }
  auto data = parse_data(j.value("data", json::Json("0x")));
  if (!data) return fail(data.error().wrap("log data"));
  log.data = std::move(*data);
  if (j.contains("blockNumber") && !j["blockNumber"].is_null()) {
    auto n = parse_quantity_u64(j["blockNumber"]);
    if (!n) return fail(n.error().wrap("log block number"));
    log.block_number = *n;
  }
  if (j.contains("logIndex") && !j["logIndex"].is_null()) {
    auto n = parse_quantity_u64(j["logIndex"]);
    if (!n) return fail(n.error().wrap("log index"));
    log.log_index = *n;
  }
  if (j.contains("transactionHash") && !j["transactionHash"].is_null()) {
    auto h = parse_hash_field(j["transactionHash"]);
    if (!h) return fail(h.error().wrap("log transaction hash"));
    log.tx_hash = *h;
  }
  log.removed = j.value("removed", false);
  return log;
}

json::Json call_msg_json(const CallMsg& msg) {
  json::Json o = json::Json::object();
  if (msg.from) o["from"] = to_hex0x(*msg.from);
  o["to"] = to_hex0x(msg.to);
  if (!msg.value.is_zero()) o["value"] = msg.value.to_hex_quantity();
  o["data"] = to_hex0x(msg.data);
  return o;
}

}  // namespace

Result<std::uint64_t> parse_quantity_u64(const json::Json& v) {
  auto q = parse_quantity(v);
  if (!q) return fail(q.error());
  if (!q->fits_u64()) return fail("hex number > 64 bits");
  return q->low64();
}

Result<std::shared_ptr<RpcClient>> RpcClient::dial(std::string_view url, RpcOptions opts) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("no known transport for URL scheme \"\"");
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return fail("no known transport for URL scheme \"{}\"", scheme);
  auto rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  if (authority.empty()) return fail("invalid endpoint URL \"{}\": no host", url);
  if (authority.find('@') != std::string_view::npos) return fail("invalid endpoint URL \"{}\": user info is not supported", url);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string shp = scheme + "://" + std::string(authority);
  return std::shared_ptr<RpcClient>(new RpcClient(std::string(url), std::move(shp), std::move(path), opts));
}

Result<json::Json> RpcClient::call(const Context& ctx, std::string_view method, json::Json params) const {
  if (closed_.load()) return fail("client is closed");
  if (auto e = ctx.err()) return fail(*e);

  auto budget = std::min<Context::Clock::duration>(ctx.remaining(), opts_.call_cap);
  auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(budget);
  if (timeout.count() <= 0) timeout = std::chrono::microseconds(1);

  json::Json req = {{"jsonrpc", "2.0"}, {"id", next_id_.fetch_add(1)}, {"method", method}, {"params", std::move(params)}};
  httplib::Client cli(scheme_host_port_);
  auto sec = static_cast<time_t>(timeout.count() / 1'000'000);
  auto usec = static_cast<time_t>(timeout.count() % 1'000'000);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
  cli.set_keep_alive(false);
  cli.set_decompress(false);

  httplib::Request hreq;
  hreq.method = "POST";
  hreq.path = path_;
  hreq.body = req.dump();
  hreq.set_header("Content-Type", "application/json");
  hreq.set_header("Accept", "application/json");
  std::string body;
  bool too_big = false;
  hreq.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    if (body.size() + len > opts_.max_response_bytes) {
      too_big = true;
      return false;
    }
    body.append(data, len);
    return true;
  };

  auto res = cli.send(hreq);
  if (!res) {
    if (too_big) return fail("Post \"{}\": answer larger than {} bytes", url_, opts_.max_response_bytes);
    if (auto e = ctx.err()) return fail("Post \"{}\": {}", url_, e->message());
    std::string reason = httplib::to_string(res.error());
    if (res.error() == httplib::Error::Read || res.error() == httplib::Error::ConnectionTimeout) {
      reason = fmt::format("{} (no answer within {} ms)", reason,
                           std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    }
    return fail("Post \"{}\": {}", url_, reason);
  }
  if (res->status < 200 || res->status > 299) {
    std::string excerpt = body.substr(0, 200);
    return fail("{} {}: {}", res->status, res->reason, excerpt);
  }
  auto answer = json::parse(body);
  if (!answer) return fail("invalid JSON-RPC answer: {}", answer.error().message());
  if (!answer->is_object()) return fail("invalid JSON-RPC answer: not an object");
  if (answer->contains("error") && !(*answer)["error"].is_null()) {
    const auto& err = (*answer)["error"];
    if (err.is_object() && err.contains("message") && err["message"].is_string()) {
      return fail("{}", err["message"].get<std::string>());
    }
    return fail("JSON-RPC error: {}", err.dump());
  }
  if (!answer->contains("result")) return fail("invalid JSON-RPC answer: no result");
  return (*answer)["result"];
}

Result<Bytes> RpcClient::eth_call(const Context& ctx, const Address& to, ByteView data) const {
  CallMsg msg;
  msg.to = to;
  msg.data.assign(data.begin(), data.end());
  auto r = call(ctx, "eth_call", json::Json::array({call_msg_json(msg), "latest"}));
  if (!r) return fail(r.error());
  return parse_data(*r);
}

Result<std::uint64_t> RpcClient::block_number(const Context& ctx) const {
  auto r = call(ctx, "eth_blockNumber", json::Json::array());
  if (!r) return fail(r.error());
  return parse_quantity_u64(*r);
}

Result<std::vector<Log>> RpcClient::get_logs(const Context& ctx, const LogFilter& filter) const {
  json::Json f = json::Json::object();
  f["fromBlock"] = U256(filter.from_block).to_hex_quantity();
  f["toBlock"] = filter.to_block ? U256(*filter.to_block).to_hex_quantity() : std::string("latest");
  f["address"] = to_hex0x(filter.address);
  json::Json topics = json::Json::array();
  for (const auto& t : filter.topics) topics.push_back(t ? json::Json(to_hex0x(*t)) : json::Json());
  f["topics"] = topics;
  auto r = call(ctx, "eth_getLogs", json::Json::array({f}));
  if (!r) return fail(r.error());
  if (!r->is_array()) return fail("eth_getLogs: answer is not an array");
  std::vector<Log> out;
  for (const auto& j : *r) {
    auto log = parse_log(j);
    if (!log) return fail(log.error());
    out.push_back(std::move(*log));
  }
  return out;
}

Status RpcClient::subscribe_logs(const Context& ctx, const LogFilter&) const {
  if (closed_.load()) return fail("client is closed");
  if (auto e = ctx.err()) return fail(*e);
  return fail("notifications not supported");
}

Result<std::uint64_t> RpcClient::pending_nonce(const Context& ctx, const Address& account) const {
  auto r = call(ctx, "eth_getTransactionCount", json::Json::array({to_hex0x(account), "pending"}));
  if (!r) return fail(r.error());
  return parse_quantity_u64(*r);
}

Result<U256> RpcClient::gas_price(const Context& ctx) const {
  auto r = call(ctx, "eth_gasPrice", json::Json::array());
  if (!r) return fail(r.error());
  return parse_quantity(*r);
}

Result<U256> RpcClient::chain_id(const Context& ctx) const {
  auto r = call(ctx, "eth_chainId", json::Json::array());
  if (!r) return fail(r.error());
  return parse_quantity(*r);
}

Result<U256> RpcClient::network_id(const Context& ctx) const {
  auto r = call(ctx, "net_version", json::Json::array());
  if (!r) return fail(r.error());
  if (!r->is_string()) return fail("invalid net_version answer {}", r->dump());
  auto text = r->get<std::string>();
  // Some endpoints answer in hexadecimal; the usual form is decimal text.
  if (text.starts_with("0x")) return U256::from_hex(text);
  auto v = U256::from_decimal(text);
  if (!v) return fail("invalid net_version answer \"{}\": {}", text, v.error().message());
  return v;
}

Result<std::uint64_t> RpcClient::estimate_gas(const Context& ctx, const CallMsg& msg) const {
  auto r = call(ctx, "eth_estimateGas", json::Json::array({call_msg_json(msg)}));
  if (!r) return fail(r.error());
  return parse_quantity_u64(*r);
}

Result<Hash32> RpcClient::send_raw_transaction(const Context& ctx, ByteView raw) const {
  auto r = call(ctx, "eth_sendRawTransaction", json::Json::array({to_hex0x(raw)}));
  if (!r) return fail(r.error());
  return parse_hash_field(*r);
}

Result<std::optional<Receipt>> RpcClient::transaction_receipt(const Context& ctx, const Hash32& tx_hash) const {
  auto r = call(ctx, "eth_getTransactionReceipt", json::Json::array({to_hex0x(tx_hash)}));
  if (!r) return fail(r.error());
  if (r->is_null()) return std::optional<Receipt>();
  if (!r->is_object()) return fail("invalid receipt");
  Receipt rc;
  rc.tx_hash = tx_hash;
  if (r->contains("status") && !(*r)["status"].is_null()) {
    auto s = parse_quantity_u64((*r)["status"]);
    if (!s) return fail(s.error().wrap("receipt status"));
    rc.status = *s;
  }
  if (r->contains("blockNumber") && !(*r)["blockNumber"].is_null()) {
    auto n = parse_quantity_u64((*r)["blockNumber"]);
    if (!n) return fail(n.error().wrap("receipt block number"));
    rc.block_number = *n;
  }
  if (r->contains("gasUsed") && !(*r)["gasUsed"].is_null()) {
    auto n = parse_quantity_u64((*r)["gasUsed"]);
    if (!n) return fail(n.error().wrap("receipt gas used"));
    rc.gas_used = *n;
  }
  if (r->contains("contractAddress") && (*r)["contractAddress"].is_string()) {
    auto a = parse_address_field((*r)["contractAddress"]);
    if (a) rc.contract_address = *a;
  }
  if (r->contains("logs") && (*r)["logs"].is_array()) {
    for (const auto& j : (*r)["logs"]) {
      auto log = parse_log(j);
      if (!log) return fail(log.error());
      rc.logs.push_back(std::move(*log));
    }
  }
  return std::optional<Receipt>(std::move(rc));
}

Result<U256> RpcClient::balance(const Context& ctx, const Address& account) const {
  auto r = call(ctx, "eth_getBalance", json::Json::array({to_hex0x(account), "latest"}));
  if (!r) return fail(r.error());
  return parse_quantity(*r);
}

Result<std::vector<Address>> RpcClient::accounts(const Context& ctx) const {
  auto r = call(ctx, "eth_accounts", json::Json::array());
  if (!r) return fail(r.error());
  if (!r->is_array()) return fail("eth_accounts: answer is not an array");
  std::vector<Address> out;
  for (const auto& j : *r) {
    auto a = parse_address_field(j);
    if (!a) return fail(a.error());
    out.push_back(*a);
  }
  return out;
}

}  // namespace quorvane::chain
