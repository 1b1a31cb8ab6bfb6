#pragma once
// Helpers of the wallet scenarios: nodes started with chain settings of their own, the
// local dev chain in the scenario's namespace, and wallet addresses known in advance.

#include <map>
#include <string>
#include <vector>

#include "bootnet_support.h"
#include "chain/wallet.h"

namespace wallet_e2e {

using namespace bootnet_e2e;
using quorvane::json::Json;

/// The EVM wallet a node with identity `seedByte` derives.
inline quorvane::chain::WalletInfo walletOf(unsigned char seedByte) {
  std::vector<std::uint8_t> seed(32, seedByte);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  return quorvane::chain::deriveEVMWallet(key.raw()).value();
}

/// Starts `n` as `QNode::start` does, with `env` added to its environment.
inline void startNode(QNode& n, const std::string& bootstrap, std::map<std::string, std::string> env) {
  std::vector<std::string> args{quorvane_bin().string(), "-datadir", n.base.string(), "-listenport",
                                std::to_string(kPort), "-proxy", "0"};
  if (n.bootnode) args.push_back("-bnode");
  args.push_back("-no-webview");
  if (!bootstrap.empty()) {
    args.push_back("-bootstrap");
    args.push_back(bootstrap);
  }
  env["QUORVANE_TEST_REACHABILITY"] = "1";
  env["QUORVANE_NAT_PORT_MAPPING"] = "false";
  n.proc = std::make_unique<Proc>(n.name, n.name, args, env);
}

/// A JSON answer of a node's portal (null when the body is not JSON).
inline Json api(const QNode& n, const std::string& method, const std::string& path, const std::string& body = "") {
  auto a = http(n.name, method, "http://127.0.0.1:8080" + path, body);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json();
}

/// The dev chain, listening on `host` in the scenario namespace; stopped by the destructor.
class DevChain {
 public:
  DevChain(const fs::path& scratch, const std::string& host, const std::vector<std::string>& extra) {
    info_ = scratch / "devchain.json";
    pid_ = scratch / "devchain.pid";
    std::vector<std::string> argv{std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain", "start", "--out",
                                  info_.string(), "--pid-file", pid_.string(), "--log",
                                  (scratch / "devchain.log").string(), "--host", host, "--port", "8545"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run(argv, 90s);
    started_ = r.status == 0;
    if (started_) doc_ = readJson(info_);
  }
  ~DevChain() {
    if (started_) (void)run({std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain", "stop", "--pid-file", pid_.string()});
  }
  DevChain(const DevChain&) = delete;
  DevChain& operator=(const DevChain&) = delete;

  bool started() const { return started_; }
  std::string url() const { return doc_.value("rpc_url", ""); }
  std::string contract(const std::string& name) const { return doc_["contracts"].value(name, ""); }
  /// The settings a node needs to use this chain.
  std::map<std::string, std::string> env() const {
    return {{"QUORVANE_CHAIN_RPC", url()},
            {"QUORVANE_REGISTRY_CONTRACT", contract("registry")},
            {"QUORVANE_TOKEN_CONTRACT", contract("token")},
            {"QUORVANE_FAUCET_CONTRACT", contract("faucet")},
            {"QUORVANE_MANAGE_PEERS_CONTRACT", contract("manage_peers")}};
  }

 private:
  fs::path info_, pid_;
  bool started_ = false;
  Json doc_;
};

}  // namespace wallet_e2e
