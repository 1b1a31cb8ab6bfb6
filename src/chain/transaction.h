#pragma once
// Legacy (type 0) transactions signed under EIP-155 replay protection.

#include <optional>

#include "chain/bytes.h"
#include "chain/secp256k1.h"
#include "chain/u256.h"
#include "util/error.h"

namespace quorvane::chain {

struct LegacyTransaction {
  std::uint64_t nonce = 0;
  U256 gas_price;
  std::uint64_t gas_limit = 0;
  /// Empty for a contract creation.
  std::optional<Address> to;
  U256 value;
  Bytes data;
};

struct SignedTransaction {
  /// The RLP form that eth_sendRawTransaction takes.
  Bytes raw;
  /// Keccak-256 of `raw`: the hash the chain reports for it.
  Hash32 hash{};
};

/// Keccak-256 of RLP(nonce, gasPrice, gas, to, value, data, chainId, 0, 0).
Hash32 eip155_signing_hash(const LegacyTransaction& tx, const U256& chain_id);

/// Signs with v = recovery ID + chain ID * 2 + 35. Fails only when the chain ID is so
/// large that v would not fit in 256 bits.
Result<SignedTransaction> sign_eip155(const LegacyTransaction& tx, const U256& chain_id, const PrivateKey& key);

/// The sender of a raw EIP-155 legacy transaction, with the chain ID it was signed for.
struct RecoveredSender {
  Address from{};
  U256 chain_id;
  LegacyTransaction tx;
};
Result<RecoveredSender> recover_eip155_sender(ByteView raw);

}  // namespace quorvane::chain
