#pragma once
// A scripted registry contract on the scripted JSON-RPC endpoint: names with owners and
// timestamps for the reads, a head block, and DomainRegistered / DomainRemoved logs for
// eth_getLogs, with an optional range limit and scripted failures.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../chain/fake_rpc.h"
#include "chain/abi.h"
#include "chain/bytes.h"
#include "chain/keccak.h"
#include "chain/registry.h"
#include "chain/u256.h"

namespace quorvane::testing {

using chain::abi::Type;
using chain::abi::Value;

inline const char* const kRegistryAddress = "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B";

class FakeChain {
 public:
  struct Entry {
    std::string peer;
    std::uint64_t timestamp = 0;
  };
  struct Event {
    std::uint64_t block = 0;
    std::uint64_t index = 0;
    bool registered = true;
    std::string name;
    std::string peer;
    std::uint64_t timestamp = 0;
  };

  FakeChain() {
    rpc.on("eth_blockNumber", [this](const json::Json&) {
      std::lock_guard g(mu);
      return json::Json(chain::U256(head).to_hex_quantity());
    });
    rpc.on("eth_call", [this](const json::Json& p) { return call(p); });
    rpc.on("eth_getLogs", [this](const json::Json& p) { return logs(p); });
  }

  std::string url() const { return rpc.url(); }

  void set(const std::string& name, std::string peer, std::uint64_t ts = 1) {
    std::lock_guard g(mu);
    names[name] = Entry{std::move(peer), ts};
  }
  void addEvent(Event e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  }

  chain::fakes::FakeRpc rpc;
  std::mutex mu;
  std::map<std::string, Entry> names;
  std::vector<Event> events;
  std::uint64_t head = 1;
  /// eth_getLogs refuses wider ranges, as public endpoints do.
  std::optional<std::uint64_t> rangeLimit;
  /// The next this many eth_getLogs calls fail.
  int failLogs = 0;
  /// Every (from, to) asked for.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;

 private:
  static std::string hex(const std::vector<Type>& t, const std::vector<Value>& v) {
    return chain::to_hex0x(chain::abi::encode(t, v).value());
  }

  json::Json call(const json::Json& params) {
    const auto& contract = chain::registryContract();
    chain::Bytes data = chain::from_hex(params[0]["data"].get<std::string>()).value();
    std::lock_guard g(mu);
    for (const auto& f : contract.functions()) {
      if (!std::equal(f.selector.begin(), f.selector.end(), data.begin())) continue;
      auto args = chain::abi::decode(f.input_types(), chain::ByteView(data).subspan(4)).value();
      auto find = [&]() -> const Entry* {
        auto it = names.find(args.at(0).as_string());
        return it == names.end() ? nullptr : &it->second;
      };
      if (f.name == "getAllDomainNames") {
        std::vector<std::string> all;
        for (const auto& [n, _] : names) all.push_back(n);
        return hex({Type::array(Type::string())}, {Value::strings(all)});
      }
      if (f.name == "getDomainInfo") {
        const Entry* e = find();
        return hex({Type::string(), Type::uint(), Type::boolean()},
                   {Value::string(e ? e->peer : ""), Value::uint(chain::U256(e ? e->timestamp : 0)),
                    Value::boolean(e != nullptr)});
      }
      if (f.name == "lookupPeerId") {
        const Entry* e = find();
        return hex({Type::string()}, {Value::string(e ? e->peer : "")});
      }
      if (f.name == "isRegistered") return hex({Type::boolean()}, {Value::boolean(find() != nullptr)});
    }
    return json::Json{{"__error", "execution reverted"}};
  }

  json::Json logs(const json::Json& params) {
    const auto& f = params[0];
    auto from = chain::parse_quantity_u64(f["fromBlock"]).value();
    auto to = chain::parse_quantity_u64(f["toBlock"]).value();
    const std::string topic = f["topics"][0].get<std::string>();
    std::lock_guard g(mu);
    ranges.emplace_back(from, to);
    if (failLogs > 0) {
      --failLogs;
      return json::Json{{"__error", "upstream unavailable"}};
    }
    if (rangeLimit && to - from + 1 > *rangeLimit) return json::Json{{"__error", "block range too large"}};
    const auto& contract = chain::registryContract();
    const auto regTopic = chain::to_hex0x(contract.event("DomainRegistered")->topic);
    const auto remTopic = chain::to_hex0x(contract.event("DomainRemoved")->topic);
    json::Json out = json::Json::array();
    for (const auto& e : events) {
      if (e.block < from || e.block > to) continue;
      if (e.registered != (topic == regTopic)) continue;
      json::Json l;
      l["address"] = kRegistryAddress;
      l["blockNumber"] = chain::U256(e.block).to_hex_quantity();
      l["logIndex"] = chain::U256(e.index).to_hex_quantity();
      l["transactionHash"] = chain::to_hex0x(chain::keccak256(e.name + std::to_string(e.block)));
      l["removed"] = false;
      if (e.registered) {
        l["topics"] = json::Json::array({regTopic});
        l["data"] = hex({Type::string(), Type::string(), Type::uint()},
                        {Value::string(e.name), Value::string(e.peer), Value::uint(chain::U256(e.timestamp))});
      } else {
        l["topics"] = json::Json::array({remTopic, chain::to_hex0x(chain::keccak256(e.name))});
        l["data"] = "0x";
      }
      out.push_back(std::move(l));
    }
    return out;
  }
};

}  // namespace quorvane::testing
