#pragma once
// RpcClient: the JSON-RPC client of the chain endpoint (HTTP POST, one request per call).
//
// Every call takes a Context and never waits past its deadline; a call whose Context has
// no deadline, or a later one, is still bounded by the client's own cap (30 s unless the
// options say otherwise), so nothing waits on an endpoint forever. A call on a Context that
// is already done fails at once with the Context's error. Answers are capped in size.
//
// Thread-safe: any number of calls may run at once; each opens its own connection.
// `close` makes every later call fail with "client is closed".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/bytes.h"
#include "chain/u256.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::chain {

struct RpcOptions {
  /// Upper bound of one call, whatever the Context allows.
  std::chrono::milliseconds call_cap{30'000};
  /// Largest answer body accepted.
  size_t max_response_bytes = 64u << 20;
};

/// A log entry as eth_getLogs returns it.
struct Log {
  Address address{};
  std::vector<Hash32> topics;
  Bytes data;
  std::uint64_t block_number = 0;
  std::uint64_t log_index = 0;
  Hash32 tx_hash{};
  bool removed = false;
};

struct LogFilter {
  std::uint64_t from_block = 0;
  std::optional<std::uint64_t> to_block;  // empty: "latest"
  Address address{};
  /// Topic positions in order; an empty optional matches anything at that position.
  std::vector<std::optional<Hash32>> topics;
};

struct Receipt {
  Hash32 tx_hash{};
  /// 1 success, 0 reverted.
  std::uint64_t status = 0;
  std::uint64_t block_number = 0;
  std::uint64_t gas_used = 0;
  std::optional<Address> contract_address;
  std::vector<Log> logs;
};

/// The call message of eth_call and eth_estimateGas.
struct CallMsg {
  std::optional<Address> from;
  Address to{};
  U256 value;
  Bytes data;
};

class RpcClient {
 public:
  /// Checks the endpoint URL ("http://host:port[/path]" or https) without connecting;
  /// the error reads like "no known transport for URL scheme \"ftp\"".
  static Result<std::shared_ptr<RpcClient>> dial(std::string_view url, RpcOptions opts = {});

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  /// One JSON-RPC request; the "result" member of the answer. A JSON-RPC error answer
  /// becomes its "message" text; a transport failure reads "Post \"<url>\": <reason>".
  Result<json::Json> call(const Context& ctx, std::string_view method, json::Json params) const;

  /// eth_call at the latest block, without sender.
  Result<Bytes> eth_call(const Context& ctx, const Address& to, ByteView data) const;
  /// eth_blockNumber.
  Result<std::uint64_t> block_number(const Context& ctx) const;
  /// eth_getLogs.
  Result<std::vector<Log>> get_logs(const Context& ctx, const LogFilter& filter) const;
  /// eth_subscribe for logs: an HTTP endpoint has no subscriptions, so this always fails
  /// with "notifications not supported".
  Status subscribe_logs(const Context& ctx, const LogFilter& filter) const;
  /// eth_getTransactionCount at the pending block: the account's next nonce.
  Result<std::uint64_t> pending_nonce(const Context& ctx, const Address& account) const;
  /// eth_gasPrice.
  Result<U256> gas_price(const Context& ctx) const;
  /// eth_chainId.
  Result<U256> chain_id(const Context& ctx) const;
  /// net_version (decimal text on the wire).
  Result<U256> network_id(const Context& ctx) const;
  /// eth_estimateGas; a call that would revert fails with the endpoint's reason.
  Result<std::uint64_t> estimate_gas(const Context& ctx, const CallMsg& msg) const;
  /// eth_sendRawTransaction; the transaction hash.
  Result<Hash32> send_raw_transaction(const Context& ctx, ByteView raw) const;
  /// eth_getTransactionReceipt; empty while the transaction is not mined.
  Result<std::optional<Receipt>> transaction_receipt(const Context& ctx, const Hash32& tx_hash) const;
  /// eth_getBalance at the latest block, in wei.
  Result<U256> balance(const Context& ctx, const Address& account) const;
  /// eth_accounts (used by tests against a dev chain).
  Result<std::vector<Address>> accounts(const Context& ctx) const;

  void close() noexcept { closed_.store(true); }
  [[nodiscard]] const std::string& url() const noexcept { return url_; }

 private:
  RpcClient(std::string url, std::string scheme_host_port, std::string path, RpcOptions opts)
      : url_(std::move(url)), scheme_host_port_(std::move(scheme_host_port)), path_(std::move(path)), opts_(opts) {}

  std::string url_;
  std::string scheme_host_port_;
  std::string path_;
  RpcOptions opts_;
  std::atomic<bool> closed_{false};
  mutable std::atomic<std::uint64_t> next_id_{1};
};

/// Parses a JSON-RPC quantity ("0x1a") into 64 bits.
Result<std::uint64_t> parse_quantity_u64(const json::Json& v);

}  // namespace quorvane::chain
