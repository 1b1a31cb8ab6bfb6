#include "node/names/contract_writer.h"

#include <optional>

#include "chain/bytes.h"
#include "chain/secp256k1.h"
#include "node/base/system_settings.h"
#include "util/log.h"

namespace quorvane::node {

// How one write differs from the others.
struct BlockchainSyncer::WriteSpec {
  std::string_view method;
  std::vector<chain::abi::Value> args;
  /// Empty for the administrative writes, which make no bootnode check.
  std::string_view bootnodeError;
  std::string_view missingKeyError;
  std::string_view badKeyError;
  std::uint64_t gasLimit;
  chain::ChainIdSource chainId;
  /// Logged before the nonce is read (may be empty).
  std::string before;
  /// Logged after the send, with the hash.
  std::string_view sentLine;
  bool waitingLine;
  /// Logged on success; "{}" is the block number.
  std::string success;
};

BlockchainSyncer::BlockchainSyncer(const Context& parent, Options options)
    : opts_(std::move(options)),
      ctx_(parent.with_cancel()),
      reader_(opts_.client, opts_.contract, chain::EmptyPeerId::Error, ctx_) {}

Context BlockchainSyncer::scopeFor(const Context& callerCtx) const {
  // The writer's scope (ended by `Stop` and by the node's end), bounded by the caller's
  // deadline.
  if (auto dl = callerCtx.deadline()) return ctx_.with_deadline(*dl);
  return ctx_.with_cancel();
}

Status BlockchainSyncer::write(const Context& callerCtx, const WriteSpec& spec) {
  if (!spec.bootnodeError.empty() && !opts_.isBootnode) return fail("{}", spec.bootnodeError);
  if (opts_.privateKey.empty()) return fail("{}", spec.missingKeyError);
  auto key = chain::PrivateKey::from_hex(opts_.privateKey);
  if (!key) return wrapped(key, std::string(spec.badKeyError));
  auto data = chain::registryContract().pack(spec.method, spec.args);
  if (!data) return wrapped(data, fmt::format("failed to pack {} call", spec.method));
  if (!spec.before.empty()) log::line("{}", spec.before);

  Context ctx = scopeFor(callerCtx);
  struct Release {
    Context& c;
    ~Release() { c.cancel(); }
  } release{ctx};

  chain::TxPlan plan;
  plan.to = opts_.contract;
  plan.data = std::move(*data);
  plan.gas_limit = spec.gasLimit;
  plan.chain_id_source = spec.chainId;
  auto hash = chain::send_transaction(ctx.with_timeout(kWriteSendTimeout), *opts_.client, *key, plan);
  if (!hash) return fail(hash.error());
  log::line("{} {}", spec.sentLine, chain::tx_hash_text(*hash));
  if (spec.waitingLine) log::line("[BLOCKCHAIN] Waiting for confirmation...");
  auto receipt = chain::wait_for_receipt(ctx, *opts_.client, *hash, opts_.receipts);
  if (!receipt) return wrapped(receipt, "transaction failed");
  if (receipt->status == 0) return fail("transaction reverted");
  log::line("{}", fmt::format(fmt::runtime(spec.success), receipt->block_number));
  return ok();
}

Status BlockchainSyncer::RegisterDomain(const Context& ctx, std::string_view domain, std::string_view,
                                        std::string_view nodeId) {
  return write(ctx, WriteSpec{
                        .method = "registerDomain",
                        .args = {chain::abi::Value::string(std::string(domain)),
                                 chain::abi::Value::string(std::string(nodeId))},
                        .bootnodeError = "only bootnodes can register domains on blockchain",
                        .missingKeyError = "no private key configured for bootnode - cannot send transactions",
                        .badKeyError = "failed to parse private key",
                        .gasLimit = 200000,
                        .chainId = chain::ChainIdSource::EthChainId,
                        .before = fmt::format("[BLOCKCHAIN] Registering domain {} with peerId {}",
                                              log::sanitize(domain), log::sanitize(nodeId)),
                        .sentLine = "[BLOCKCHAIN] Transaction sent:",
                        .waitingLine = true,
                        .success = "[BLOCKCHAIN] Domain registered successfully! Block: {}",
                    });
}

Status BlockchainSyncer::RemoveDomain(const Context& ctx, std::string_view domain) {
  return write(ctx, WriteSpec{
                        .method = "removeDomain",
                        .args = {chain::abi::Value::string(std::string(domain))},
                        .bootnodeError = "only bootnodes can remove domains from blockchain",
                        .missingKeyError = "no private key configured for bootnode - cannot send transactions",
                        .badKeyError = "failed to parse private key",
                        .gasLimit = 150000,
                        .chainId = chain::ChainIdSource::EthChainId,
                        .before = fmt::format("[BLOCKCHAIN] Removing domain {}", log::sanitize(domain)),
                        .sentLine = "[BLOCKCHAIN] Transaction sent:",
                        .waitingLine = true,
                        .success = "[BLOCKCHAIN] Domain removed successfully! Block: {}",
                    });
}

namespace {

// The administrative writes: no bootnode check, chain ID from net_version, 300000 gas.
BlockchainSyncer::WriteSpec adminWrite(std::string_view method, std::vector<chain::abi::Value> args,
                                       std::string_view sentLine, std::string success) {
  return BlockchainSyncer::WriteSpec{
      .method = method,
      .args = std::move(args),
      .bootnodeError = {},
      .missingKeyError = "private key not available",
      .badKeyError = "invalid private key",
      .gasLimit = 300000,
      .chainId = chain::ChainIdSource::NetVersion,
      .before = {},
      .sentLine = sentLine,
      .waitingLine = false,
      .success = std::move(success),
  };
}

chain::abi::Value addressArg(std::string_view text) {
  return chain::abi::Value::address(chain::address_from_text_lenient(text));
}

}  // namespace

Status BlockchainSyncer::SetOwner(const Context& ctx, std::string_view newOwner) {
  return write(ctx, adminWrite("setOwner", {addressArg(newOwner)}, "[BLOCKCHAIN] SetOwner transaction sent:",
                               "[BLOCKCHAIN] SetOwner confirmed! Block: {}"));
}

Status BlockchainSyncer::SetRegistrarNode(const Context& ctx, std::string_view nodeAddress, bool allowed) {
  return write(ctx, adminWrite("setRegistrarNode", {addressArg(nodeAddress), chain::abi::Value::boolean(allowed)},
                               "[BLOCKCHAIN] SetRegistrarNode transaction sent:",
                               fmt::format("[BLOCKCHAIN] SetRegistrarNode confirmed! Block: {{}}, Address: {}, "
                                           "Allowed: {}",
                                           log::sanitize(nodeAddress), allowed)));
}

Status BlockchainSyncer::DelRegistrarNode(const Context& ctx, std::string_view nodeAddress) {
  return write(ctx, adminWrite("delRegistrarNode", {addressArg(nodeAddress)},
                               "[BLOCKCHAIN] DelRegistrarNode transaction sent:",
                               fmt::format("[BLOCKCHAIN] DelRegistrarNode confirmed! Block: {{}}, Address: {}",
                                           log::sanitize(nodeAddress))));
}

Result<bool> BlockchainSyncer::IsDomainAvailable(const Context& callerCtx, std::string_view domain) const {
  auto data = chain::registryContract().pack("isRegistered", {chain::abi::Value::string(std::string(domain))});
  if (!data) return wrapped(data, "failed to pack isRegistered call");
  Context ctx = scopeFor(callerCtx).with_timeout(kAvailabilityTimeout);
  auto out = opts_.client->eth_call(ctx, opts_.contract, *data);
  ctx.cancel();
  if (!out) return wrapped(out, "failed to call isRegistered");
  auto values = chain::registryContract().unpack("isRegistered", *out);
  if (!values) return wrapped(values, "failed to unpack isRegistered result");
  if (values->size() != 1 || !(*values)[0].is_bool()) return fail("failed to unpack isRegistered result: not a bool");
  return !(*values)[0].as_bool();
}

std::map<std::string, std::string> BlockchainSyncer::GetDomains() const {
  std::shared_lock lock(mu_);
  return domains_;
}

void BlockchainSyncer::Stop() {
  log::line("[BLOCKCHAIN] Stopping blockchain event syncer...");
  ctx_.cancel();
  opts_.client->close();
}

Result<std::shared_ptr<BlockchainSyncer>> NewBlockchainSyncer(const Context& ctx, const SystemSettings& settings,
                                                              const std::string& dataDir, bool isBootnode,
                                                              const std::string& privateKeyHex) {
  if (settings.registryContract.empty()) return fail("registry contract address is not configured");
  auto client = chain::RpcClient::dial(settings.chainRPC);
  if (!client) return wrapped(client, "failed to connect to blockchain");
  BlockchainSyncer::Options o;
  o.client = std::move(*client);
  o.contract = chain::address_from_text_lenient(settings.registryContract);
  o.dataDir = dataDir;
  o.isBootnode = isBootnode;
  o.privateKey = privateKeyHex;
  return std::make_shared<BlockchainSyncer>(ctx, std::move(o));
}

}  // namespace quorvane::node
