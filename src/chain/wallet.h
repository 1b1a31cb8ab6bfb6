#pragma once
// The node's EVM wallet and its token and faucet operations.
//
// The wallet is derived from the node's Ed25519 identity at every start and never stored.
// The four operations are stateless: each opens its own client on `rpcURL`, closes it on
// every way out, and may run concurrently with any other. Sends of one wallet are
// serialised from nonce read to send (see sender.h). Every chain call is bounded by `ctx`
// and by the client's 30 s cap per call.
//
// Amounts are unsigned integers in base units (the token has 18 decimals); they travel
// as decimal text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "chain/u256.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::chain {

/// `WalletInfo`: `address` is the EIP-55 text ("address"), `private_key` the secp256k1
/// scalar as 64 lower-case hexadecimal digits without prefix ("private_key"). The key goes
/// only to the signing operations; it is never logged or written anywhere.
struct WalletInfo {
  std::string address;
  std::string private_key;
};

/// `deriveEVMWallet`: `libp2pPriv` is the identity's raw Ed25519 private key, the 32-byte
/// seed followed by the 32-byte public key. The secp256k1 key is its SHA-256 digest.
/// Errors: "failed to get raw key: %w", "failed to create EVM private key: %w".
Result<WalletInfo> deriveEVMWallet(std::span<const std::uint8_t> libp2pPriv);

/// `GetERC20Balance`: `balanceOf(walletAddress)` on `tokenAddress`, in base units.
Result<U256> GetERC20Balance(const Context& ctx, std::string_view rpcURL, std::string_view tokenAddress,
                             std::string_view walletAddress);

/// `SendERC20Tokens`: signs and sends `transfer(toAddress, amount)`; `amount` is decimal
/// text of base units. Returns the transaction hash ("0x" + 64 hex digits) as soon as the
/// endpoint accepted it; nothing waits for the receipt.
Result<std::string> SendERC20Tokens(const Context& ctx, std::string_view rpcURL, std::string_view tokenAddress,
                                    std::string_view fromPrivateKey, std::string_view toAddress,
                                    std::string_view amount);

/// `HasClaimedFaucet`: `hasClaimed(walletAddress)` on `faucetAddress`.
Result<bool> HasClaimedFaucet(const Context& ctx, std::string_view rpcURL, std::string_view faucetAddress,
                              std::string_view walletAddress);

/// `ClaimFaucet`: signs and sends `claim()`. A claim the faucet refuses (a wallet that has
/// claimed) fails at estimation, before anything is signed, with
/// "failed to estimate gas (may have already claimed): %w".
Result<std::string> ClaimFaucet(const Context& ctx, std::string_view rpcURL, std::string_view faucetAddress,
                                std::string_view privateKeyHex);

/// The ABI fragments the operations carry.
extern const std::string_view kERC20BalanceOfABI;
extern const std::string_view kERC20TransferABI;
extern const std::string_view kFaucetABI;

}  // namespace quorvane::chain
