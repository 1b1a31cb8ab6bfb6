#include "chain/sender.h"

#include <map>
#include <memory>
#include <mutex>

#include "chain/transaction.h"

namespace quorvane::chain {
namespace {

// One wallet's send lock and the next nonce this process would use from it, kept for
// the life of the process (a node has a handful of wallets at most).
struct WalletSends {
  std::timed_mutex mu;
  /// One past the last nonce sent; guarded by `mu`. An endpoint may leave transactions
  /// still in its pool out of its "pending" count (a dev chain that mines on a timer
  /// does), so the count alone could hand the same nonce out twice.
  std::uint64_t next_nonce = 0;
};

// Per wallet and endpoint: nonces count on one chain.
std::shared_ptr<WalletSends> wallet_sends(const Address& a, const std::string& endpoint) {
  static std::mutex mu;
  static std::map<std::pair<Address, std::string>, std::shared_ptr<WalletSends>> wallets;
  std::lock_guard g(mu);
  auto& w = wallets[{a, endpoint}];
  if (!w) w = std::make_shared<WalletSends>();
  return w;
}

}  // namespace

Result<Hash32> send_transaction(const Context& ctx, const RpcClient& client, const PrivateKey& key,
                                const TxPlan& plan) {
  const Address from = key.address();
  auto wallet = wallet_sends(from, client.url());
  std::unique_lock lock(wallet->mu, std::defer_lock);
  if (auto dl = ctx.deadline()) {
    if (!lock.try_lock_until(*dl)) {
      auto e = ctx.err().value_or(Error("context deadline exceeded"));
      return fail(e.wrap("failed to get nonce"));
    }
  } else {
    lock.lock();
  }
  if (auto e = ctx.err()) return fail(e->wrap("failed to get nonce"));

  auto nonce = client.pending_nonce(ctx, from);
  if (!nonce) return wrapped(nonce, "failed to get nonce");
  auto gas_price = client.gas_price(ctx);
  if (!gas_price) return wrapped(gas_price, "failed to get gas price");
  auto chain_id = plan.chain_id_source == ChainIdSource::EthChainId ? client.chain_id(ctx) : client.network_id(ctx);
  if (!chain_id) return wrapped(chain_id, "failed to get chain ID");

  std::uint64_t gas_limit = 0;
  if (plan.gas_limit) {
    gas_limit = *plan.gas_limit;
  } else {
    CallMsg msg;
    msg.from = from;
    msg.to = plan.to;
    msg.value = plan.value;
    msg.data = plan.data;
    auto est = client.estimate_gas(ctx, msg);
    if (!est) return wrapped(est, plan.estimate_error);
    gas_limit = *est;
  }

  LegacyTransaction tx;
  tx.nonce = std::max(*nonce, wallet->next_nonce);
  tx.gas_price = *gas_price;
  tx.gas_limit = gas_limit;
  tx.to = plan.to;
  tx.value = plan.value;
  tx.data = plan.data;
  auto signed_tx = sign_eip155(tx, *chain_id, key);
  if (!signed_tx) return wrapped(signed_tx, "failed to sign transaction");
  auto hash = client.send_raw_transaction(ctx, signed_tx->raw);
  if (!hash) return wrapped(hash, "failed to send transaction");
  wallet->next_nonce = tx.nonce + 1;
  return *hash;
}

Result<Receipt> wait_for_receipt(const Context& ctx, const RpcClient& client, const Hash32& tx_hash,
                                 ReceiptPolling polling) {
  using Clock = Context::Clock;
  const auto deadline = Clock::now() + polling.timeout;
  const Context bounded = ctx.with_deadline(deadline);
  auto next_tick = Clock::now() + polling.interval;
  while (true) {
    auto now = Clock::now();
    if (next_tick >= deadline) {
      // The timer fires before (or with) the next tick.
      if (!ctx.sleep_for(deadline - now)) return fail(*ctx.err());
      return fail("timeout waiting for transaction receipt");
    }
    if (!ctx.sleep_for(next_tick - now)) return fail(*ctx.err());
    next_tick += polling.interval;
    auto r = client.transaction_receipt(bounded, tx_hash);
    if (r && r->has_value()) return std::move(**r);
    if (auto e = ctx.err()) return fail(*e);
  }
}

}  // namespace quorvane::chain
