// The registry writer on a scripted endpoint: which checks stop a write before any chain
// call, which chain ID signs which write, and how receipts end a write.
#include <gtest/gtest.h>

#include "../chain/fake_rpc.h"
#include "chain/bytes.h"
#include "chain/transaction.h"
#include "chain/u256.h"
#include "node/names/contract_writer.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;

const char* const kKey = "4646464646464646464646464646464646464646464646464646464646464646";

struct Endpoint {
  chain::fakes::FakeRpc rpc;
  std::mutex mu;
  std::vector<std::string> raw;
  std::uint64_t receiptStatus = 1;

  Endpoint() {
    rpc.on("eth_getTransactionCount", [](const json::Json&) { return json::Json("0x0"); });
    rpc.on("eth_gasPrice", [](const json::Json&) { return json::Json("0x3b9aca00"); });
    rpc.on("eth_chainId", [](const json::Json&) { return json::Json("0x539"); });
    rpc.on("net_version", [](const json::Json&) { return json::Json("5777"); });
    rpc.on("eth_sendRawTransaction", [this](const json::Json& p) {
      std::lock_guard g(mu);
      raw.push_back(p[0].get<std::string>());
      return json::Json(chain::to_hex0x(chain::Hash32{}));
    });
    rpc.on("eth_getTransactionReceipt", [this](const json::Json&) {
      return json::Json{{"transactionHash", chain::to_hex0x(chain::Hash32{})},
                        {"status", receiptStatus ? "0x1" : "0x0"},
                        {"blockNumber", "0x7"},
                        {"gasUsed", "0x1"},
                        {"logs", json::Json::array()}};
    });
  }

  std::shared_ptr<BlockchainSyncer> writer(bool bootnode = true, std::string key = kKey) {
    BlockchainSyncer::Options o;
    o.client = chain::RpcClient::dial(rpc.url()).value();
    o.isBootnode = bootnode;
    o.privateKey = std::move(key);
    o.receipts = {10ms, 2s};
    return std::make_shared<BlockchainSyncer>(Context::background(), std::move(o));
  }
  chain::RecoveredSender last() {
    std::lock_guard g(mu);
    return *chain::recover_eip155_sender(chain::from_hex(raw.back()).value());
  }
};

TEST(ContractWriter, RefusalsBeforeAnyChainCall) {
  Endpoint e;
  const Context ctx = Context::background();
  struct Case {
    const char* name;
    Status result;
    std::string error;
  };
  const Case cases[] = {
      {"register, not a bootnode", e.writer(false)->RegisterDomain(ctx, "a.tovr", "", "P"),
       "only bootnodes can register domains on blockchain"},
      {"remove, not a bootnode", e.writer(false)->RemoveDomain(ctx, "a.tovr"),
       "only bootnodes can remove domains from blockchain"},
      {"register, no key", e.writer(true, "")->RegisterDomain(ctx, "a.tovr", "", "P"),
       "no private key configured for bootnode - cannot send transactions"},
      {"owner, no key", e.writer(true, "")->SetOwner(ctx, "0x01"), "private key not available"},
      {"registrar, no key", e.writer(false, "")->SetRegistrarNode(ctx, "0x01", true), "private key not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.error);
  }
  EXPECT_TRUE(e.rpc.calls().empty());
  // The administrative writes make no bootnode check.
  EXPECT_TRUE(e.writer(false)->DelRegistrarNode(ctx, "0x01"));
}

TEST(ContractWriter, ChainIdSourcesAndReceipts) {
  Endpoint e;
  auto w = e.writer();
  const Context ctx = Context::background();
  ASSERT_TRUE(w->RegisterDomain(ctx, "alice.tovr", "0xignored", "P"));
  auto reg = e.last();
  EXPECT_EQ(reg.chain_id, chain::U256(1337));
  EXPECT_EQ(reg.tx.gas_limit, 200000u);
  ASSERT_TRUE(w->RegisterDomain(ctx, "alice.tovr", "", "P"));
  EXPECT_EQ(e.last().tx.data, reg.tx.data) << "the owner address is not sent";
  ASSERT_TRUE(w->SetRegistrarNode(ctx, "0x01", false));
  EXPECT_EQ(e.last().chain_id, chain::U256(5777));
  EXPECT_EQ(e.last().tx.gas_limit, 300000u);

  e.receiptStatus = 0;
  auto reverted = w->RemoveDomain(ctx, "alice.tovr");
  ASSERT_FALSE(reverted);
  EXPECT_EQ(reverted.error().message(), "transaction reverted");

  e.rpc.on("eth_getTransactionReceipt", [](const json::Json&) { return json::Json(nullptr); });
  auto timeout = w->RegisterDomain(ctx, "bob.tovr", "", "P");
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().message(), "transaction failed: timeout waiting for transaction receipt");
  EXPECT_TRUE(w->GetDomains().empty());
}

}  // namespace
}  // namespace quorvane::node
