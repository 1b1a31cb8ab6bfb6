// Figures for the EVM toolkit: hashing, signing a transaction, and the ABI round trip of
// a registry call.
#include <benchmark/benchmark.h>

#include "chain/abi.h"
#include "chain/keccak.h"
#include "chain/registry.h"
#include "chain/secp256k1.h"
#include "chain/transaction.h"

namespace quorvane::chain {
namespace {

void BM_Keccak256(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto h = keccak256(data);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Keccak256)->Arg(32)->Arg(1024);

void BM_SignTransaction(benchmark::State& state) {
  auto key = PrivateKey::from_hex("4646464646464646464646464646464646464646464646464646464646464646").value();
  LegacyTransaction tx;
  tx.gas_price = U256(1'000'000'000);
  tx.gas_limit = 200000;
  tx.to = address_from_text_lenient("0xe78A0F7E598Cc8b0Bb87894B0F60dD2a88d6a8Ab");
  tx.data = registryContract()
                .pack("registerDomain", {abi::Value::string("alice.tovr"),
                                         abi::Value::string("12D3KooWAlicePeerAlicePeerAlicePeerAlicePeerAlicePeer")})
                .value();
  for (auto _ : state) {
    ++tx.nonce;
    auto s = sign_eip155(tx, 1337, key);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SignTransaction)->Unit(benchmark::kMicrosecond);

void BM_AbiRegistryCall(benchmark::State& state) {
  const auto& c = registryContract();
  auto answer = abi::encode(c.function("getDomainInfo")->output_types(),
                            {abi::Value::string("12D3KooWAlicePeerAlicePeerAlicePeerAlicePeerAlicePeer"),
                             abi::Value::uint(1700000000), abi::Value::boolean(true)})
                    .value();
  for (auto _ : state) {
    auto call = c.pack("getDomainInfo", {abi::Value::string("alice.tovr")});
    auto out = c.unpack("getDomainInfo", answer);
    benchmark::DoNotOptimize(call);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AbiRegistryCall)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane::chain

BENCHMARK_MAIN();
