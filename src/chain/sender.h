#pragma once
// Sending signed contract transactions and following them to their receipt.
//
// One wallet's transactions are serialised from the nonce read to the send: while one
// send of a wallet is between those steps, every other send of that wallet in this
// process waits, so two parallel writes never draw the same nonce: the nonce is the
// endpoint's pending count, or one past the last nonce this process sent from the wallet
// when that is higher. The wait respects the caller's Context deadline.

#include <chrono>
#include <optional>
#include <string>

#include "chain/bytes.h"
#include "chain/rpc.h"
#include "chain/secp256k1.h"
#include "chain/u256.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::chain {

/// Where the chain ID used for EIP-155 signing comes from.
enum class ChainIdSource { EthChainId, NetVersion };

struct TxPlan {
  Address to{};
  Bytes data;
  U256 value;
  /// A fixed gas limit; empty to use the endpoint's estimate exactly (no margin).
  std::optional<std::uint64_t> gas_limit;
  ChainIdSource chain_id_source = ChainIdSource::EthChainId;
  /// Context of an estimation failure: "<this>: <endpoint's reason>".
  std::string estimate_error = "failed to estimate gas";
};

/// Takes the sender's pending nonce, the suggested gas price, the chain ID and, without a
/// fixed limit, the gas estimate (in that order); builds a legacy transaction, signs it and
/// sends it. Errors, by step: "failed to get nonce: %w", "failed to get gas price: %w",
/// "failed to get chain ID: %w", `plan.estimate_error` + ": %w",
/// "failed to sign transaction: %w", "failed to send transaction: %w".
/// Returns the transaction hash once the endpoint accepted it.
Result<Hash32> send_transaction(const Context& ctx, const RpcClient& client, const PrivateKey& key,
                                const TxPlan& plan);

struct ReceiptPolling {
  std::chrono::milliseconds interval{2'000};
  std::chrono::milliseconds timeout{120'000};
};

/// Asks for the receipt every `interval`, the first time one interval after the call.
/// Failed queries, and "not mined yet", mean: keep waiting. Fails with "timeout waiting
/// for transaction receipt" after `timeout`, or with the Context's error when it ends first.
Result<Receipt> wait_for_receipt(const Context& ctx, const RpcClient& client, const Hash32& tx_hash,
                                 ReceiptPolling polling = {});

/// "0x" + 64 lower-case hexadecimal digits.
inline std::string tx_hash_text(const Hash32& h) { return to_hex0x(h); }

}  // namespace quorvane::chain
