#include "chain/peer_manager.h"

#include <algorithm>
#include <iterator>

#include "chain/address.h"
#include "chain/secp256k1.h"
#include "util/log.h"

namespace quorvane::chain {

const std::string_view kManagePeersABI =
    R"abi([{"inputs":[{"internalType":"string","name":"peerId","type":"string"}],"name":"addToBlacklist","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"peerId","type":"string"}],"name":"removeFromBlacklist","outputs":[],"stateMutability":"nonpayable","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"peerId","type":"string"}],"name":"checkPeerStatus","outputs":[{"internalType":"uint8","name":"","type":"uint8"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"string","name":"","type":"string"}],"name":"blacklist","outputs":[{"internalType":"bool","name":"","type":"bool"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"getNodeManager","outputs":[{"internalType":"address","name":"","type":"address"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"nodeManager","outputs":[{"internalType":"address","name":"","type":"address"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[],"name":"owner","outputs":[{"internalType":"address","name":"","type":"address"}],"stateMutability":"view","type":"function"},)abi"
    R"abi({"inputs":[{"internalType":"address","name":"_nodeManager","type":"address"}],"name":"setNodeManager","outputs":[],"stateMutability":"nonpayable","type":"function"}])abi";

Result<std::unique_ptr<PeerManager>> PeerManager::NewPeerManager(const Context& ctx, const ChainConfig& config,
                                                                 std::string privateKey, PeerManagerOptions options) {
  auto client = RpcClient::dial(config.rpc_url);
  if (!client) return wrapped(client, "failed to connect to blockchain");
  auto parsed = abi::Contract::parse(kManagePeersABI);
  if (!parsed) {
    (*client)->close();
    return wrapped(parsed, "failed to parse ManagePeers ABI");
  }
  Address contract = address_from_text_lenient(config.manage_peers_address);
  std::unique_ptr<PeerManager> pm(new PeerManager(*client, contract, std::move(*parsed), std::move(privateKey),
                                                  ctx.with_cancel(), options));
  log::line("[PEER MANAGER] Initialized with contract: {}", checksum_address(contract));
  return pm;
}

PeerManager::PeerManager(std::shared_ptr<RpcClient> client, const Address& contract, abi::Contract abi,
                         std::string key, Context ctx, PeerManagerOptions options)
    : client_(std::move(client)),
      contract_address_(contract),
      contract_abi_(std::move(abi)),
      private_key_(std::move(key)),
      ctx_(std::move(ctx)),
      options_(options) {}

Result<PeerStatus> PeerManager::read_status(const Context& ctx, std::string_view peerId) {
  auto data = contract_abi_.pack("checkPeerStatus", {abi::Value::string(std::string(peerId))});
  if (!data) return wrapped(data, "failed to pack call data");
  auto out = client_->eth_call(ctx, contract_address_, *data);
  if (!out) return wrapped(out, "failed to call contract");
  auto values = contract_abi_.unpack("checkPeerStatus", *out);
  if (!values) return wrapped(values, "failed to unpack result");
  return static_cast<PeerStatus>((*values)[0].as_uint().low64());
}

PeerManager::Time PeerManager::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void PeerManager::put_locked(std::string_view peerId, std::optional<PeerStatus> status) {
  const Time expires = now() + options_.cache_lifetime;
  const std::uint64_t generation = ++cache_generation_;
  auto it = status_cache_.find(peerId);
  if (it != status_cache_.end()) {
    cache_order_.splice(cache_order_.end(), cache_order_, it->second.order);
    it->second.status = status;
    it->second.expires = expires;
    it->second.generation = generation;
    return;
  }
  while (!cache_order_.empty() && status_cache_.size() >= std::max<std::size_t>(options_.cache_bound, 1)) {
    status_cache_.erase(cache_order_.front());
    cache_order_.pop_front();
  }
  cache_order_.emplace_back(peerId);
  status_cache_.emplace(std::string(peerId), CacheEntry{status, expires, generation, std::prev(cache_order_.end())});
}

Result<PeerStatus> PeerManager::CheckPeerStatus(const Context& ctx, std::string_view peerId) {
  std::uint64_t started;
  {
    std::shared_lock lock(status_cache_mu_);
    auto it = status_cache_.find(peerId);
    if (it != status_cache_.end() && it->second.status && now() < it->second.expires) return *it->second.status;
    started = cache_generation_;
  }
  auto status = read_status(ctx, peerId);
  if (!status) return status;
  std::unique_lock lock(status_cache_mu_);
  // A write, invalidation or clear that came after this read began knows better.
  if (cleared_at_ > started) return *status;
  auto it = status_cache_.find(peerId);
  if (it != status_cache_.end() && it->second.generation > started) return *status;
  put_locked(peerId, *status);
  return *status;
}

Result<PeerStatus> PeerManager::CheckPeerStatusDirect(const Context& ctx, std::string_view peerId) {
  auto status = read_status(ctx, peerId);
  if (!status) return status;
  log::line("[PEER MANAGER] Direct contract check for {}: status={}", log::sanitize(log::short_id_dots(peerId)),
            static_cast<int>(*status));
  return status;
}

Result<bool> PeerManager::IsPeerBlacklisted(const Context& ctx, std::string_view peerId) {
  auto status = CheckPeerStatus(ctx, peerId);
  if (!status) return fail(status.error());
  return *status == PeerStatusBlacklisted;
}

Status PeerManager::AddToBlacklist(const Context& ctx, std::string_view peerId) {
  return write(ctx, Write::Add, peerId);
}

Status PeerManager::RemoveFromBlacklist(const Context& ctx, std::string_view peerId) {
  return write(ctx, Write::Remove, peerId);
}

Status PeerManager::SetNodeManager(const Context& ctx, std::string_view address) {
  return write(ctx, Write::SetManager, address);
}

Status PeerManager::write(const Context& ctx, Write kind, std::string_view arg) {
  if (private_key_.empty()) return fail("private key not configured - cannot sign transactions");
  const std::string shown = log::sanitize(arg);
  switch (kind) {
    case Write::Add: log::line("[PEER MANAGER] Adding peer to blacklist: {}", shown); break;
    case Write::Remove: log::line("[PEER MANAGER] Removing peer from blacklist: {}", shown); break;
    case Write::SetManager: log::line("[PEER MANAGER] Setting node manager: {}", shown); break;
  }
  std::string_view key_text = private_key_;
  if (key_text.starts_with("0x")) key_text.remove_prefix(2);
  auto key = PrivateKey::from_hex(key_text);
  if (!key) return wrapped(key, "invalid private key");

  Result<Bytes> data = kind == Write::SetManager
                           ? contract_abi_.pack("setNodeManager", {abi::Value::address(address_from_text_lenient(arg))})
                           : contract_abi_.pack(kind == Write::Add ? "addToBlacklist" : "removeFromBlacklist",
                                                {abi::Value::string(std::string(arg))});
  if (!data) return wrapped(data, "failed to pack call data");

  TxPlan plan;
  plan.to = contract_address_;
  plan.data = std::move(*data);
  plan.gas_limit = kind == Write::SetManager ? 100'000 : 200'000;
  plan.chain_id_source = ChainIdSource::EthChainId;
  auto hash = send_transaction(ctx, *client_, *key, plan);
  if (!hash) return fail(hash.error());

  const std::string hash_text = tx_hash_text(*hash);
  switch (kind) {
    case Write::Add: log::line("[PEER MANAGER] Blacklist transaction sent: {}", hash_text); break;
    case Write::Remove: log::line("[PEER MANAGER] Remove from blacklist transaction sent: {}", hash_text); break;
    case Write::SetManager: log::line("[PEER MANAGER] SetNodeManager transaction sent: {}", hash_text); break;
  }
  if (kind != Write::SetManager) log::line("[PEER MANAGER] Waiting for confirmation...");

  auto receipt = wait_for_receipt(ctx, *client_, *hash, options_.receipts);
  if (!receipt) return wrapped(receipt, "failed to wait for transaction");
  if (receipt->status == 0) {
    if (kind == Write::SetManager) return fail("transaction failed - check if wallet is contract owner");
    return fail("transaction failed - check if wallet is nodeManager");
  }
  if (kind == Write::SetManager) {
    log::line("[PEER MANAGER] Node manager updated successfully");
    return ok();
  }
  {
    std::unique_lock lock(status_cache_mu_);
    put_locked(arg, kind == Write::Add ? PeerStatusBlacklisted : PeerStatusAllowed);
  }
  if (kind == Write::Add) log::line("[PEER MANAGER] Peer blacklisted successfully: {}", shown);
  else log::line("[PEER MANAGER] Peer removed from blacklist successfully: {}", shown);
  return ok();
}

Result<std::string> PeerManager::read_address(const Context& ctx, std::string_view method) {
  auto data = contract_abi_.pack(method, {});
  if (!data) return wrapped(data, "failed to pack call data");
  auto out = client_->eth_call(ctx, contract_address_, *data);
  if (!out) return wrapped(out, "failed to call contract");
  auto values = contract_abi_.unpack(method, *out);
  if (!values) return wrapped(values, "failed to unpack result");
  return checksum_address((*values)[0].as_address());
}

Result<std::string> PeerManager::GetNodeManager(const Context& ctx) { return read_address(ctx, "getNodeManager"); }
Result<std::string> PeerManager::GetOwner(const Context& ctx) { return read_address(ctx, "owner"); }

void PeerManager::InvalidatePeerCache(std::string_view peerId) {
  // The entry stays as a mark without status, so a read already under way does not put
  // back what it got before the change; it expires and is bounded like any entry.
  std::unique_lock lock(status_cache_mu_);
  put_locked(peerId, std::nullopt);
}

void PeerManager::ClearCache() {
  std::unique_lock lock(status_cache_mu_);
  status_cache_ = {};
  cache_order_.clear();
  cleared_at_ = ++cache_generation_;
}

void PeerManager::Stop() {
  log::line("[PEER MANAGER] Stopping...");
  ctx_.cancel();
  client_->close();
}

}  // namespace quorvane::chain
