#include "chain/wallet.h"

#include <functional>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "chain/abi.h"
#include "chain/address.h"
#include "chain/rpc.h"
#include "chain/secp256k1.h"
#include "chain/sender.h"

namespace quorvane::chain {

const std::string_view kERC20BalanceOfABI =
    R"([{"constant":true,"inputs":[{"name":"_owner","type":"address"}],"name":"balanceOf",)"
    R"("outputs":[{"name":"balance","type":"uint256"}],"type":"function"}])";
const std::string_view kERC20TransferABI =
    R"([{"constant":false,"inputs":[{"name":"_to","type":"address"},{"name":"_value","type":"uint256"}],)"
    R"("name":"transfer","outputs":[{"name":"","type":"bool"}],"type":"function"}])";
const std::string_view kFaucetABI =
    R"([{"inputs":[{"internalType":"address","name":"wallet","type":"address"}],"name":"hasClaimed",)"
    R"("outputs":[{"internalType":"bool","name":"","type":"bool"}],"stateMutability":"view","type":"function"},)"
    R"({"inputs":[],"name":"claim","outputs":[],"stateMutability":"nonpayable","type":"function"}])";

namespace {

// Closes the operation's client on every way out.
struct ClientGuard {
  std::shared_ptr<RpcClient> client;
  ~ClientGuard() {
    if (client) client->close();
  }
};

Result<std::shared_ptr<RpcClient>> open_client(std::string_view url) {
  auto c = RpcClient::dial(url);
  if (!c) return wrapped(c, "failed to connect to Ethereum client");
  return c;
}

// A read-only call of a one-output function: encode, eth_call, decode.
Result<abi::Value> view_call(const Context& ctx, std::string_view rpcURL, std::string_view abi_text,
                             std::string_view abi_error, std::string_view method, std::string_view pack_error,
                             std::string_view contract, const std::vector<abi::Value>& args) {
  auto client = open_client(rpcURL);
  if (!client) return fail(client.error());
  ClientGuard guard{*client};
  auto parsed = abi::Contract::parse(abi_text);
  if (!parsed) return wrapped(parsed, abi_error);
  auto data = parsed->pack(method, args);
  if (!data) return wrapped(data, pack_error);
  auto out = (*client)->eth_call(ctx, address_from_text_lenient(contract), *data);
  if (!out) return wrapped(out, "failed to call contract");
  auto values = parsed->unpack(method, *out);
  if (!values) return wrapped(values, "failed to unpack result");
  if (values->size() != 1) return fail("failed to unpack result: {} values, want 1", values->size());
  return (*values)[0];
}

// Steps shared by the transfer and the claim: key, encoding, then the signed send with
// the gas estimate as the limit.
Result<std::string> signed_call(const Context& ctx, std::string_view rpcURL, std::string_view contract,
                                std::string_view key_hex, std::string_view abi_text, std::string_view abi_error,
                                std::string_view method, std::string_view pack_error,
                                const std::function<Result<std::vector<abi::Value>>()>& args,
                                std::string_view estimate_error) {
  auto client = open_client(rpcURL);
  if (!client) return fail(client.error());
  ClientGuard guard{*client};
  auto key = PrivateKey::from_hex(key_hex);
  if (!key) return wrapped(key, "failed to parse private key");
  auto parsed = abi::Contract::parse(abi_text);
  if (!parsed) return wrapped(parsed, abi_error);
  auto values = args();
  if (!values) return wrapped(values, pack_error);
  auto data = parsed->pack(method, *values);
  if (!data) return wrapped(data, pack_error);

  TxPlan plan;
  plan.to = address_from_text_lenient(contract);
  plan.data = std::move(*data);
  plan.estimate_error = std::string(estimate_error);
  auto hash = send_transaction(ctx, **client, *key, plan);
  if (!hash) return fail(hash.error());
  return tx_hash_text(*hash);
}

}  // namespace

Result<WalletInfo> deriveEVMWallet(std::span<const std::uint8_t> libp2pPriv) {
  if (libp2pPriv.size() != 64) {
    return fail("failed to get raw key: expected the 64-byte Ed25519 key, got {} bytes", libp2pPriv.size());
  }
  Hash32 digest{};
  SHA256(libp2pPriv.data(), libp2pPriv.size(), digest.data());
  auto key = PrivateKey::from_bytes(digest);
  OPENSSL_cleanse(digest.data(), digest.size());
  if (!key) return wrapped(key, "failed to create EVM private key");
  return WalletInfo{checksum_address(key->address()), key->hex()};
}

Result<U256> GetERC20Balance(const Context& ctx, std::string_view rpcURL, std::string_view tokenAddress,
                             std::string_view walletAddress) {
  auto v = view_call(ctx, rpcURL, kERC20BalanceOfABI, "failed to parse ERC20 ABI", "balanceOf",
                     "failed to pack balanceOf call", tokenAddress,
                     {abi::Value::address(address_from_text_lenient(walletAddress))});
  if (!v) return fail(v.error());
  return v->as_uint();
}

Result<bool> HasClaimedFaucet(const Context& ctx, std::string_view rpcURL, std::string_view faucetAddress,
                              std::string_view walletAddress) {
  auto v = view_call(ctx, rpcURL, kFaucetABI, "failed to parse faucet ABI", "hasClaimed",
                     "failed to pack hasClaimed call", faucetAddress,
                     {abi::Value::address(address_from_text_lenient(walletAddress))});
  if (!v) return fail(v.error());
  return v->as_bool();
}

Result<std::string> SendERC20Tokens(const Context& ctx, std::string_view rpcURL, std::string_view tokenAddress,
                                    std::string_view fromPrivateKey, std::string_view toAddress,
                                    std::string_view amount) {
  auto args = [&]() -> Result<std::vector<abi::Value>> {
    if (amount.starts_with("-")) {
      return fail("abi: negatively-signed value cannot be packed into a parameter of type uint256");
    }
    auto v = U256::from_decimal(amount);
    if (!v) return fail("invalid amount \"{}\": {}", amount, v.error().message());
    return std::vector<abi::Value>{abi::Value::address(address_from_text_lenient(toAddress)), abi::Value::uint(*v)};
  };
  return signed_call(ctx, rpcURL, tokenAddress, fromPrivateKey, kERC20TransferABI, "failed to parse ERC20 ABI",
                     "transfer", "failed to pack transfer call", args, "failed to estimate gas");
}

Result<std::string> ClaimFaucet(const Context& ctx, std::string_view rpcURL, std::string_view faucetAddress,
                                std::string_view privateKeyHex) {
  auto args = []() -> Result<std::vector<abi::Value>> { return std::vector<abi::Value>{}; };
  return signed_call(ctx, rpcURL, faucetAddress, privateKeyHex, kFaucetABI, "failed to parse faucet ABI", "claim",
                     "failed to pack claim call", args, "failed to estimate gas (may have already claimed)");
}

}  // namespace quorvane::chain
