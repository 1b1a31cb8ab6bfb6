// ABI decoding of call results and event logs: every function and event of the
// contracts the node talks to, plus a table of types the decoder must handle. Whatever
// decodes re-encodes without error, and a re-encoding decodes to the same values.

#include <cstdlib>
#include <string_view>
#include <vector>

#include "chain/abi.h"
#include "chain/peer_manager.h"
#include "chain/registry.h"
#include "chain/wallet.h"

using namespace quorvane;
using chain::abi::Contract;
using chain::abi::Type;

namespace {

std::vector<Contract> contracts() {
  std::vector<Contract> out;
  for (auto text : {chain::kRegistryABI, chain::kManagePeersABI, chain::kERC20BalanceOfABI, chain::kERC20TransferABI,
                    chain::kFaucetABI}) {
    auto c = Contract::parse(text);
    if (!c) std::abort();
    out.push_back(std::move(*c));
  }
  return out;
}

std::vector<std::vector<Type>> typeTable() {
  std::vector<std::vector<Type>> out;
  for (auto list : {"address", "bool", "uint8", "uint256", "bytes32", "bytes", "string", "string[]", "bytes32[2]",
                    "uint256[][]", "(string,uint256,bool)", "(string,address,uint256)[]", "(bytes,string[])[2]",
                    "(uint8,(string,bytes)[],bool)"}) {
    auto t = Type::parse(list);
    if (!t) std::abort();
    out.push_back({*t, Type::string()});
  }
  return out;
}

void roundTrip(const std::vector<Type>& types, const std::vector<chain::abi::Value>& values) {
  auto enc = chain::abi::encode(types, values);
  if (!enc) std::abort();
  auto dec = chain::abi::decode(types, *enc);
  if (!dec || *dec != values) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto all = contracts();
  static const auto types = typeTable();
  if (size < 2) return 0;
  chain::ByteView in(data + 2, size - 2);
  std::size_t pick = data[1];
  switch (data[0] % 4) {
    case 0: {  // a function's outputs
      std::vector<const chain::abi::Function*> fns;
      for (const auto& c : all)
        for (const auto& f : c.functions()) fns.push_back(&f);
      const auto& f = *fns[pick % fns.size()];
      if (auto v = chain::abi::decode(f.output_types(), in)) roundTrip(f.output_types(), *v);
      break;
    }
    case 1: {  // an event: topics from the front of the data, the rest as its data
      std::vector<std::pair<const Contract*, const chain::abi::Event*>> evs;
      for (const auto& c : all)
        for (const auto& e : c.events()) evs.push_back({&c, &e});
      if (evs.empty()) break;
      auto [c, e] = evs[pick % evs.size()];
      std::vector<chain::Hash32> topics(in.size() >= 1 ? in[0] % 5 : 0);
      std::size_t at = in.empty() ? 0 : 1;
      for (auto& t : topics) {
        for (auto& b : t) b = at < in.size() ? in[at++] : 0;
      }
      (void)c->unpack_event(e->name, topics, in.subspan(std::min(at, in.size())));
      break;
    }
    case 2: {
      const auto& t = types[pick % types.size()];
      if (auto v = chain::abi::decode(t, in)) roundTrip(t, *v);
      break;
    }
    case 3:  // type texts
      if (auto t = Type::parse(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()))) {
        auto again = Type::parse(t->canonical());
        if (!again || again->canonical() != t->canonical()) std::abort();
      }
      break;
  }
  return 0;
}
