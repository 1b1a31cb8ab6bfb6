// Wallet and faucet routes: the own address, balances, the faucet, sending tokens and the
// wallet history. Amounts and balances leave as decimal text of base units.
//
// Every chain call of these routes has 30 s. The parallel reads run as node tasks and
// hand their result back through a future, so no task waits on the handler.

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "chain/bytes.h"
#include "chain/rpc.h"
#include "chain/wallet.h"
#include "node/base/system_settings.h"
#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/wallet/amount.h"
#include "node/wallet/stores.h"
#include "portal/web_browser.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;

constexpr auto kChainCallTimeout = 30s;

// The faucet pays 1000 tokens per claim; below that it counts as not available.
const chain::U256 kFaucetThreshold = *chain::U256::checked_mul(chain::U256(1000), 1'000'000'000'000'000'000ull);

struct ChainSettings {
  std::string rpc, token, faucet;
};

ChainSettings chainSettings(const node::Node* n) {
  if (n == nullptr || !n->settings) return {};
  return {n->settings->chainRPC, n->settings->tokenContract, n->settings->faucetContract};
}

Context chainContext(const node::Node* n) {
  return (n != nullptr ? n->ctx : Context::background()).with_timeout(kChainCallTimeout);
}

const chain::WalletInfo& ownWallet(const node::Node* n) {
  static const chain::WalletInfo none;
  return n != nullptr && n->wallet ? *n->wallet : none;
}

// Runs `fn` as a node task and returns its result's future; inline when the node has no
// task group (or it refuses), so the future is always fulfilled.
template <typename T>
std::future<T> inTask(const node::Node* n, const char* name, std::function<T()> fn) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto run = [promise, fn = std::move(fn)](const Context&) { promise->set_value(fn()); };
  if (n == nullptr || !n->tasks || !n->tasks->spawn(name, run)) run(Context::background());
  return future;
}

// Only "0x"/"0X" and 40 hexadecimal digits name a recipient: a mistyped address must not
// be padded or cut into one nobody holds a key for. The checksum case is not checked.
bool isRecipientAddress(std::string_view to) {
  if (to.starts_with("0x") || to.starts_with("0X")) to.remove_prefix(2);
  if (to.size() != 40) return false;
  for (char c : to) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Records keep their field order inside the answer.
json::Record transactionsJson(const std::vector<node::Transaction>& list) {
  json::Record arr = json::Record::array();
  for (const auto& t : list) arr.push_back(t.toJson());
  return arr;
}

}  // namespace

void WebBrowser::apiWallet(const Request&, Response& res) {
  write_json(res, json::Json{{"success", true}, {"address", ownWallet(node_).address}});
}

void WebBrowser::apiTokenBalance(const Request&, Response& res) {
  auto cs = chainSettings(node_);
  auto balance = chain::GetERC20Balance(chainContext(node_), cs.rpc, cs.token, ownWallet(node_).address);
  if (!balance) return write_json_failure(res, balance.error().message());
  write_json(res, json::Json{{"success", true}, {"balance", balance->to_decimal()}});
}

void WebBrowser::apiWalletBalances(const Request&, Response& res) {
  auto cs = chainSettings(node_);
  const std::string address = ownWallet(node_).address;
  auto ctx = chainContext(node_);
  auto token = inTask<std::string>(node_, "wallet-token-balance", [=] {
    auto b = chain::GetERC20Balance(ctx, cs.rpc, cs.token, address);
    return b ? b->to_decimal() : std::string("0");
  });
  auto native = inTask<std::string>(node_, "wallet-native-balance", [=] {
    auto client = chain::RpcClient::dial(cs.rpc);
    if (!client) return std::string("0");
    auto b = (*client)->balance(ctx, chain::address_from_text_lenient(address));
    (*client)->close();
    return b ? b->to_decimal() : std::string("0");
  });
  // No stable-coin contract is asked.
  const std::string stable = "0";
  write_json(res, json::Json{{"success", true},
                             {"tovr_balance", token.get()},
                             {"eth_balance", native.get()},
                             {"usdc_balance", stable}});
}

void WebBrowser::apiFaucetStatus(const Request&, Response& res) {
  auto cs = chainSettings(node_);
  const std::string address = ownWallet(node_).address;
  auto ctx = chainContext(node_);
  auto balanceF = inTask<Result<chain::U256>>(
      node_, "faucet-balance", [=] { return chain::GetERC20Balance(ctx, cs.rpc, cs.token, cs.faucet); });
  auto claimedF = inTask<Result<bool>>(node_, "faucet-claimed",
                                       [=] { return chain::HasClaimedFaucet(ctx, cs.rpc, cs.faucet, address); });
  auto balance = balanceF.get();
  auto claimed = claimedF.get();
  if (!balance) return write_json_failure(res, "failed to check faucet balance: " + balance.error().message());
  if (!claimed) return write_json_failure(res, "failed to check claim status: " + claimed.error().message());
  write_json(res, json::Json{{"success", true},
                             {"balance", balance->to_decimal()},
                             {"has_claimed", *claimed},
                             {"available", *balance >= kFaucetThreshold && !*claimed}});
}

void WebBrowser::apiFaucetClaim(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  auto cs = chainSettings(node_);
  auto hash = chain::ClaimFaucet(chainContext(node_), cs.rpc, cs.faucet, ownWallet(node_).private_key);
  if (!hash) return write_json_failure(res, hash.error().message());
  write_json(res, json::Json{{"success", true}, {"txHash", *hash}});
}

void WebBrowser::apiSendTokens(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainCapital)) return;
  auto body = json::parse(req.body);
  if (!body) return write_json_failure(res, "Invalid request body");
  node::MessageFields f(*body, "SendTokensRequest");
  const std::string to = f.text("to");
  const std::string amountText = f.text("amount");
  const std::string toDomain = f.text("to_domain");
  const std::string message = f.text("message");
  if (!f.ok()) return write_json_failure(res, "Invalid request body");

  auto amount = node::parseTokenAmount(amountText);
  if (!amount) return write_json_failure(res, "Invalid amount format");
  if (!isRecipientAddress(to)) return write_json_failure(res, "invalid recipient address");

  auto cs = chainSettings(node_);
  const std::string units = amount->text();
  auto hash = chain::SendERC20Tokens(chainContext(node_), cs.rpc, cs.token, ownWallet(node_).private_key, to, units);
  if (!hash) return write_json_failure(res, hash.error().message());

  const auto now = std::chrono::system_clock::now();
  if (node_ != nullptr && node_->transactions) {
    node::Transaction tx{.type = "sent",
                         .amount = units,
                         .address = to,
                         .domain = toDomain,
                         .tx_hash = *hash,
                         .message = message,
                         .timestamp = now};
    if (auto st = node_->transactions->AddTransaction(std::move(tx)); !st) {
      log::line("[TRANSACTIONS] Failed to save transaction: {}", st.error());
    }
  }
  gossipTransactionToRecipient(to, units, *hash, message, now);
  write_json(res, json::Json{{"success", true}, {"txHash", *hash}});
}

void WebBrowser::gossipTransactionToRecipient(const std::string& to, const std::string& amount,
                                              const std::string& txHash, const std::string& message,
                                              std::chrono::system_clock::time_point when) {
  if (node_ == nullptr || !node_->tasks) return;
  // The task holds the node only: it may outlive this request and the portal.
  node::Node* n = node_;
  (void)n->tasks->spawn("tx-gossip", [n, to, amount, txHash, message, when](const Context&) {
    n->gossipTransactionToRecipient(to, amount, txHash, message, when);
  });
}

void WebBrowser::apiGetTransactions(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::PlainCapital)) return;
  std::vector<node::Transaction> list;
  if (node_ != nullptr && node_->transactions) list = node_->transactions->GetRecentTransactions(10);
  json::Record answer;
  answer["success"] = true;
  answer["transactions"] = transactionsJson(list);
  write_json(res, answer);
}

}  // namespace quorvane::portal
