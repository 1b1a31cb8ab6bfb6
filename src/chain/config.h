#pragma once
// ChainConfig: where the chain and its four contracts are. All values are system
// settings (built by the node from network.json and the environment); nothing here has a
// built-in default endpoint.

#include <string>

namespace quorvane::chain {

struct ChainConfig {
  /// JSON-RPC endpoint, e.g. "http://127.0.0.1:8545".
  std::string rpc_url;
  /// Domain registry (`CONTRACT_ADDRESS`), "0x" + 40 hex digits.
  std::string registry_address;
  /// ERC-20 token contract.
  std::string token_address;
  /// Faucet contract.
  std::string faucet_address;
  /// Peer-management contract (`MANAGE_PEERS_CONTRACT`).
  std::string manage_peers_address;
};

}  // namespace quorvane::chain
