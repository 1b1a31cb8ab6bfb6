// The JSON-RPC client and the contract clients against a scripted endpoint on loopback:
// what goes on the wire, how answers are decoded, caching, and failure texts.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "chain/abi.h"
#include "chain/address.h"
#include "chain/keccak.h"
#include "chain/peer_manager.h"
#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/sender.h"
#include "chain/transaction.h"
#include "chain/wallet.h"
#include "fake_rpc.h"

namespace quorvane::chain {
namespace {

using abi::Value;
using fakes::FakeRpc;
using namespace std::chrono_literals;

const char* const kKey = "4646464646464646464646464646464646464646464646464646464646464646";
const char* const kContract = "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B";

std::string encode_hex(const std::vector<abi::Type>& t, const std::vector<Value>& v) {
  return to_hex0x(abi::encode(t, v).value());
}

// Which function of `contract` a call's data names, with its decoded arguments.
std::pair<std::string, std::vector<Value>> decode_call(const abi::Contract& contract, const json::Json& params) {
  Bytes data = from_hex(params[0]["data"].get<std::string>()).value();
  for (const auto& f : contract.functions()) {
    if (std::equal(f.selector.begin(), f.selector.end(), data.begin())) {
      auto args = abi::decode(f.input_types(), ByteView(data).subspan(4));
      return {f.name, args.value_or(std::vector<Value>{})};
    }
  }
  return {"?", {}};
}

// ---- RpcClient ----

TEST(ChainRpc, ErrorsAndDeadlines) {
  FakeRpc fake;
  fake.on("eth_blockNumber", [](const json::Json&) { return json::Json("0x1f"); });
  fake.on("eth_gasPrice", [](const json::Json&) { return json::Json{{"__error", "boom: no gas"}}; });
  fake.on("eth_chainId", [](const json::Json&) {
    std::this_thread::sleep_for(800ms);
    return json::Json("0x539");
  });
  auto client = RpcClient::dial(fake.url()).value();
  auto bg = Context::background();
  EXPECT_EQ(client->block_number(bg).value(), 31u);
  EXPECT_EQ(client->gas_price(bg).error().message(), "boom: no gas");

  auto start = std::chrono::steady_clock::now();
  auto slow = client->chain_id(bg.with_timeout(200ms));
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);

  auto done = bg.with_cancel();
  done.cancel();
  EXPECT_EQ(client->block_number(done).error().message(), "context canceled");
  EXPECT_EQ(client->subscribe_logs(bg, {}).error().message(), "notifications not supported");

  client->close();
  EXPECT_EQ(client->block_number(bg).error().message(), "client is closed");

  EXPECT_FALSE(RpcClient::dial("ws://127.0.0.1:8545").has_value());
  EXPECT_FALSE(RpcClient::dial("127.0.0.1:8545").has_value());
}

TEST(ChainRpc, EndpointDown) {
  // A port that was just free: nothing listens there.
  int port;
  {
    FakeRpc probe;
    port = std::stoi(probe.url().substr(probe.url().rfind(':') + 1));
  }
  auto client = RpcClient::dial(fmt::format("http://127.0.0.1:{}", port)).value();
  auto r = client->block_number(Context::background().with_timeout(2s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("Post \"http://127.0.0.1:{}\": ", port))) << r.error().message();
}

TEST(ChainRpc, OversizedAnswerIsRefused) {
  FakeRpc fake;
  fake.on("eth_call", [](const json::Json&) { return json::Json("0x" + std::string(4096, 'a')); });
  auto client = RpcClient::dial(fake.url(), RpcOptions{.call_cap = 5s, .max_response_bytes = 1024}).value();
  auto r = client->eth_call(Context::background(), Address{}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains("answer larger than 1024 bytes")) << r.error().message();
}

// ---- Registry reads ----

struct RegistryFake {
  FakeRpc fake;
  std::map<std::string, std::string> peers;  // name -> peer ID
  U256 total;
  bool lookup_fails = false;
  std::vector<std::string> queried;

  RegistryFake() {
    fake.on("eth_call", [this](const json::Json& params) -> json::Json {
      auto [fn, args] = decode_call(registryContract(), params);
      using abi::Type;
      if (!args.empty() && args[0].is_string()) queried.push_back(args[0].as_string());
      if (fn == "totalDomains") return encode_hex({Type::uint()}, {Value::uint(total)});
      if (fn == "isRegistered") return encode_hex({Type::boolean()}, {Value::boolean(peers.contains(args[0].as_string()))});
      if (fn == "lookupPeerId") {
        if (lookup_fails) return json::Json{{"__error", "execution reverted"}};
        auto it = peers.find(args[0].as_string());
        return encode_hex({Type::string()}, {Value::string(it == peers.end() ? "" : it->second)});
      }
      if (fn == "registeredAt") return encode_hex({Type::uint()}, {Value::uint(total)});
      if (fn == "owner") return encode_hex({Type::address()}, {Value::address(address_from_text_lenient(kContract))});
      return "0x";
    });
  }
  RegistryReader reader(EmptyPeerId mode) {
    return RegistryReader(RpcClient::dial(fake.url()).value(), address_from_text_lenient(kContract), mode);
  }
};

TEST(ChainRegistry, AbiShape) {
  const auto& c = registryContract();
  ASSERT_EQ(c.events().size(), 5u);
  ASSERT_EQ(c.functions().size(), 16u);
  std::vector<std::string> events, functions;
  for (const auto& e : c.events()) events.push_back(e.name);
  for (const auto& f : c.functions()) functions.push_back(f.name);
  EXPECT_EQ(events, (std::vector<std::string>{"OwnerChanged", "RegistrarNodeSet", "RegistrarNodeRemoved",
                                              "DomainRegistered", "DomainRemoved"}));
  EXPECT_EQ(functions.front(), "owner");
  EXPECT_EQ(functions.back(), "removeDomain");
  EXPECT_EQ(c.function("getDomainInfo")->signature, "getDomainInfo(string)");
  EXPECT_EQ(c.function("getDomainInfo")->outputs.size(), 3u);
  EXPECT_TRUE(c.event("DomainRemoved")->inputs[0].indexed);
  EXPECT_FALSE(c.event("DomainRegistered")->inputs[0].indexed);
  auto pm = abi::Contract::parse(kManagePeersABI);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->functions().size(), 8u);
}

TEST(ChainRegistry, ReadsDecodeAsSpecified) {
  RegistryFake rf;
  rf.peers = {{"alice.tovr", "12D3KooWAlice"}, {"empty.tovr", ""}};
  rf.total = U256::from_decimal("18446744073709551621").value();  // 2^64 + 5
  auto mirror = rf.reader(EmptyPeerId::Value);
  auto writer = rf.reader(EmptyPeerId::Error);

  EXPECT_EQ(mirror.GetTotalDomains().value(), 5u);
  EXPECT_EQ(mirror.GetDomainRegisteredAt("alice.tovr").value(), 5u);
  EXPECT_EQ(mirror.GetContractOwner().value(), kContract);
  EXPECT_EQ(mirror.LookupDomainPeerId("empty.tovr").value(), "");
  EXPECT_EQ(writer.LookupDomainPeerId("empty.tovr").error().message(), "peer ID not found for domain");

  EXPECT_EQ(mirror.GetDomainInfo("nobody.tovr").value(), (json::Json{{"registered", false}}));
  auto info = mirror.GetDomainInfo("alice.tovr").value();
  EXPECT_EQ(info, (json::Json{{"registered", true}, {"domain", "alice.tovr"}, {"peerId", "12D3KooWAlice"},
                              {"registeredAt", 5}}));
  rf.lookup_fails = true;
  info = mirror.GetDomainInfo("alice.tovr").value();
  EXPECT_EQ(info["peerId"], "unknown");
  EXPECT_EQ(info["registered"], true);

  auto bad = mirror.CallContractViewFunction("noSuchFunction", {});
  EXPECT_TRUE(bad.error().message().starts_with("failed to pack function call: ")) << bad.error().message();
  auto wrong_args = mirror.CallContractViewFunction("isRegistered", {Value::uint(1)});
  EXPECT_TRUE(wrong_args.error().message().starts_with("failed to pack function call: "));
  // An empty answer (no contract at the address) fails at decoding.
  auto empty = mirror.CallContractViewFunction("getAllDomainNames", {});
  EXPECT_TRUE(empty.error().message().starts_with("failed to unpack result: ")) << empty.error().message();
}

TEST(ChainRegistry, VerifyAppendsTheSuffixAndComparesBytes) {
  RegistryFake rf;
  rf.peers = {{"alice.tovr", "12D3KooWAlice"}, {"Alice.TOVR.tovr", "12D3KooWCaps"}, {"blank.tovr", ""}};
  ChainConfig cfg;
  cfg.rpc_url = rf.fake.url();
  cfg.registry_address = kContract;
  auto ctx = Context::background().with_timeout(10s);
  struct Case {
    const char* domain;
    const char* expected;
    bool result;
    const char* queried;
  };
  testing::internal::CaptureStdout();
  for (auto c : {Case{"alice", "12D3KooWAlice", true, "alice.tovr"}, Case{"alice.tovr", "12D3KooWAlice", true, "alice.tovr"},
                 Case{"alice", "12D3KOOWALICE", false, "alice.tovr"}, Case{"Alice.TOVR", "12D3KooWCaps", true, "Alice.TOVR.tovr"},
                 Case{"bob", "12D3KooWAlice", false, "bob.tovr"}, Case{"blank", "", true, "blank.tovr"},
                 Case{"blank", "12D3KooWAlice", false, "blank.tovr"}}) {
    rf.queried.clear();
    auto r = VerifyDomainOnBlockchain(ctx, cfg, c.domain, c.expected);
    ASSERT_TRUE(r) << c.domain << ": " << r.error().message();
    EXPECT_EQ(*r, c.result) << c.domain << " / " << c.expected;
    ASSERT_FALSE(rf.queried.empty());
    EXPECT_EQ(rf.queried[0], c.queried);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[BLOCKCHAIN] Domain alice.tovr verified: peer IDs MATCH\n"), std::string::npos);
  EXPECT_NE(out.find("[BLOCKCHAIN]   Expected (len=13): 12D3KooWAlice\n"), std::string::npos);
  EXPECT_NE(out.find("[BLOCKCHAIN] Domain bob.tovr not registered (isRegistered returned false)\n"), std::string::npos);
  EXPECT_NE(out.find("[BLOCKCHAIN] Domain alice.tovr has different peerID on blockchain - MISMATCH!\n"), std::string::npos);

  rf.lookup_fails = true;
  auto failed = VerifyDomainOnBlockchain(ctx, cfg, "alice", "12D3KooWAlice");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to call lookupPeerId: execution reverted");
}

// ---- Peer manager ----

struct ManagerFake {
  FakeRpc fake;
  abi::Contract contract = abi::Contract::parse(kManagePeersABI).value();
  std::atomic<int> status{0};
  std::atomic<int> receipt_status{1};
  std::atomic<bool> never_mined{false};
  std::mutex mu;
  std::vector<std::string> raw_txs;

  ManagerFake() {
    fake.on("eth_call", [this](const json::Json& params) -> json::Json {
      auto [fn, args] = decode_call(contract, params);
      if (fn == "checkPeerStatus") return encode_hex({abi::Type::uint(8)}, {Value::uint(static_cast<std::uint64_t>(status.load()))});
      return "0x";
    });
    fake.on("eth_getTransactionCount", [this](const json::Json&) {
      std::lock_guard g(mu);
      return json::Json(U256(raw_txs.size()).to_hex_quantity());
    });
    fake.on("eth_gasPrice", [](const json::Json&) { return json::Json("0x3b9aca00"); });
    fake.on("eth_chainId", [](const json::Json&) { return json::Json("0x539"); });
    fake.on("eth_sendRawTransaction", [this](const json::Json& params) {
      std::string raw = params[0].get<std::string>();
      std::lock_guard g(mu);
      raw_txs.push_back(raw);
      return json::Json(to_hex0x(keccak256(from_hex(raw).value())));
    });
    fake.on("eth_getTransactionReceipt", [this](const json::Json& params) -> json::Json {
      if (never_mined) return nullptr;
      return {{"transactionHash", params[0]}, {"status", receipt_status == 1 ? "0x1" : "0x0"}, {"blockNumber", "0x7"},
              {"gasUsed", "0x5208"}, {"logs", json::Json::array()}};
    });
  }
  std::unique_ptr<PeerManager> manager(std::string key) {
    ChainConfig cfg;
    cfg.rpc_url = fake.url();
    cfg.manage_peers_address = kContract;
    PeerManagerOptions opts;
    opts.receipts.interval = 50ms;
    return PeerManager::NewPeerManager(Context::background(), cfg, std::move(key), opts).value();
  }
};

TEST(ChainPeerManager, CacheAndDirectReads) {
  ManagerFake mf;
  mf.status = 2;
  auto pm = mf.manager("");
  auto ctx = Context::background();
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWPeer").value(), 2);
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWPeer").value(), 2);
  EXPECT_EQ(mf.fake.count("eth_call"), 1u);  // the second read came from the cache
  EXPECT_FALSE(pm->IsPeerBlacklisted(ctx, "12D3KooWPeer").value());  // 2 is not banned

  mf.status = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pm->CheckPeerStatusDirect(ctx, "12D3KooWPeerPeerPeerPeer").value(), 1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[PEER MANAGER] Direct contract check for 12D3KooWPeerPeer...: status=1\n"),
            std::string::npos);
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWPeer").value(), 2);  // direct read left the cache alone
  pm->InvalidatePeerCache("12D3KooWPeer");
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWPeer").value(), 1);
  pm->ClearCache();
  mf.status = 0;
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWPeer").value(), 0);
  EXPECT_EQ(mf.fake.count("eth_call"), 4u);

  // A read-only manager refuses writes before any chain call.
  mf.fake.clear_calls();
  EXPECT_EQ(pm->AddToBlacklist(ctx, "x").error().message(), "private key not configured - cannot sign transactions");
  EXPECT_EQ(pm->SetNodeManager(ctx, "0x01").error().message(), "private key not configured - cannot sign transactions");
  EXPECT_TRUE(mf.fake.calls().empty());
}

TEST(ChainPeerManager, WritesSignForTheContractAndUpdateTheCache) {
  ManagerFake mf;
  auto pm = mf.manager(kKey);
  auto pm0x = mf.manager(std::string("0x") + kKey);
  auto ctx = Context::background().with_timeout(10s);

  ASSERT_TRUE(pm->AddToBlacklist(ctx, "12D3KooWBad"));
  EXPECT_EQ(mf.fake.count("eth_call"), 0u);
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWBad").value(), 1);  // from the cache
  EXPECT_EQ(mf.fake.count("eth_call"), 0u);

  // The same write with the "0x"-prefixed key: same signer, same payload, next nonce.
  ASSERT_TRUE(pm0x->AddToBlacklist(ctx, "12D3KooWBad"));
  ASSERT_EQ(mf.raw_txs.size(), 2u);
  auto first = recover_eip155_sender(from_hex(mf.raw_txs[0]).value()).value();
  auto second = recover_eip155_sender(from_hex(mf.raw_txs[1]).value()).value();
  EXPECT_EQ(first.from, second.from);
  EXPECT_EQ(checksum_address(first.from), "0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F");
  EXPECT_EQ(first.tx.data, second.tx.data);
  EXPECT_EQ(first.chain_id, U256(1337));
  EXPECT_EQ(first.tx.gas_limit, 200000u);
  EXPECT_EQ(first.tx.to, address_from_text_lenient(kContract));
  EXPECT_EQ(first.tx.nonce + 1, second.tx.nonce);
  auto [fn, args] = decode_call(mf.contract, json::Json::array({{{"data", to_hex0x(first.tx.data)}}}));
  EXPECT_EQ(fn, "addToBlacklist");
  EXPECT_EQ(args[0].as_string(), "12D3KooWBad");

  ASSERT_TRUE(pm->RemoveFromBlacklist(ctx, "12D3KooWBad"));
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWBad").value(), 0);

  ASSERT_TRUE(pm->SetNodeManager(ctx, "90F8bf6A479f320ead074411a4B0e7944Ea8c9C1"));
  auto set = recover_eip155_sender(from_hex(mf.raw_txs.back()).value()).value();
  EXPECT_EQ(set.tx.gas_limit, 100000u);
  auto [set_fn, set_args] = decode_call(mf.contract, json::Json::array({{{"data", to_hex0x(set.tx.data)}}}));
  EXPECT_EQ(set_fn, "setNodeManager");
  EXPECT_EQ(checksum_address(set_args[0].as_address()), "0x90F8bf6A479f320ead074411a4B0e7944Ea8c9C1");
}

TEST(ChainPeerManager, RevertedAndUnminedWrites) {
  ManagerFake mf;
  auto pm = mf.manager(kKey);
  auto ctx = Context::background().with_timeout(10s);
  mf.receipt_status = 0;
  EXPECT_EQ(pm->AddToBlacklist(ctx, "12D3KooWBad").error().message(),
            "transaction failed - check if wallet is nodeManager");
  EXPECT_EQ(pm->SetNodeManager(ctx, "0x01").error().message(), "transaction failed - check if wallet is contract owner");
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "12D3KooWBad").value(), 0);  // cache untouched, read from the chain
  EXPECT_EQ(mf.fake.count("eth_call"), 1u);

  mf.never_mined = true;
  mf.fake.clear_calls();
  auto start = std::chrono::steady_clock::now();
  auto r = pm->RemoveFromBlacklist(Context::background().with_timeout(600ms), "12D3KooWBad");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to wait for transaction: context deadline exceeded");
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2s);
  // Polled about every 50 ms, the first time one interval after sending.
  EXPECT_GE(mf.fake.count("eth_getTransactionReceipt"), 5u);
  EXPECT_LE(mf.fake.count("eth_getTransactionReceipt"), 13u);
}

// The status cache: entries expire, the cache is bounded, and a read overtaken by a
// write or an invalidation of its peer does not store its older answer.
struct SteppedClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
};

std::unique_ptr<PeerManager> cacheManager(ManagerFake& mf, const SteppedClock& clock, std::size_t bound = 10'000) {
  ChainConfig cfg;
  cfg.rpc_url = mf.fake.url();
  cfg.manage_peers_address = kContract;
  PeerManagerOptions opts;
  opts.receipts.interval = 20ms;
  opts.cache_bound = bound;
  opts.clock = clock.fn();
  return PeerManager::NewPeerManager(Context::background(), cfg, kKey, opts).value();
}

TEST(ChainPeerManager, CacheEntriesExpireAndAreBounded) {
  ManagerFake mf;
  SteppedClock clock;
  auto pm = cacheManager(mf, clock, 3);
  auto ctx = Context::background().with_timeout(10s);

  mf.status = 0;
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "P1").value(), 0);
  mf.status = 1;  // banned on the chain without any gossip reaching us
  *clock.ms = 59'999;
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "P1").value(), 0);  // still a hit: nothing asked
  EXPECT_EQ(mf.fake.count("eth_call"), 1u);
  *clock.ms = 60'000;
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "P1").value(), 1);  // expired: the contract has its say
  EXPECT_EQ(mf.fake.count("eth_call"), 2u);
  EXPECT_TRUE(pm->IsPeerBlacklisted(ctx, "P1").value());

  // Bound 3: a fourth peer pushes out the oldest stored one (P1), the others stay hits.
  for (const char* p : {"P2", "P3", "P4"}) ASSERT_TRUE(pm->CheckPeerStatus(ctx, p));
  mf.fake.clear_calls();
  for (const char* p : {"P2", "P3", "P4"}) ASSERT_TRUE(pm->CheckPeerStatus(ctx, p));
  EXPECT_EQ(mf.fake.count("eth_call"), 0u);
  ASSERT_TRUE(pm->CheckPeerStatus(ctx, "P1"));
  EXPECT_EQ(mf.fake.count("eth_call"), 1u);

  // A write refreshes its peer's entry: 1 for a minute, then asked again.
  mf.fake.clear_calls();
  mf.status = 0;
  ASSERT_TRUE(pm->AddToBlacklist(ctx, "P5"));
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "P5").value(), 1);
  EXPECT_EQ(mf.fake.count("eth_call"), 0u);
  *clock.ms += 60'000;
  EXPECT_EQ(pm->CheckPeerStatus(ctx, "P5").value(), 0);
  EXPECT_EQ(mf.fake.count("eth_call"), 1u);
}

TEST(ChainPeerManager, ReadOvertakenByAChangeStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(PeerManager&, const Context&)> change;
    int cachedAfter;  // what the next cached read answers
  };
  const std::vector<Case> cases = {
      {"write", [](PeerManager& pm, const Context& c) { ASSERT_TRUE(pm.AddToBlacklist(c, "T")); }, 1},
      {"invalidation", [](PeerManager& pm, const Context&) { pm.InvalidatePeerCache("T"); }, 1},
      {"clear", [](PeerManager& pm, const Context&) { pm.ClearCache(); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFake mf;
    SteppedClock clock;
    auto pm = cacheManager(mf, clock);
    auto ctx = Context::background().with_timeout(10s);
    // The first read of T blocks in the chain with the old answer 0 until released.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool inside = false, release = false;
    mf.fake.on("eth_call", [&](const json::Json& params) -> json::Json {
      auto [fn, args] = decode_call(mf.contract, params);
      int answer = mf.status.load();
      std::unique_lock g(gate_mu);
      if (!inside) {
        inside = true;
        answer = 0;
        gate_cv.notify_all();
        gate_cv.wait(g, [&] { return release; });
      }
      return encode_hex({abi::Type::uint(8)}, {Value::uint(static_cast<std::uint64_t>(answer))});
    });
    std::thread slow([&] { EXPECT_EQ(pm->CheckPeerStatus(ctx, "T").value(), 0); });
    {
      std::unique_lock g(gate_mu);
      gate_cv.wait(g, [&] { return inside; });
    }
    mf.status = 1;
    c.change(*pm, ctx);
    {
      std::lock_guard g(gate_mu);
      release = true;
    }
    gate_cv.notify_all();
    slow.join();
    EXPECT_EQ(pm->CheckPeerStatus(ctx, "T").value(), c.cachedAfter);
  }
}

TEST(ChainReceipts, TimerEndsTheWait) {
  ManagerFake mf;
  mf.never_mined = true;
  auto client = RpcClient::dial(mf.fake.url()).value();
  auto r = wait_for_receipt(Context::background(), *client, Hash32{}, ReceiptPolling{.interval = 40ms, .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timeout waiting for transaction receipt");
  EXPECT_LE(mf.fake.count("eth_getTransactionReceipt"), 5u);
}

// ---- Sends of one wallet ----

TEST(ChainSender, ParallelSendsOfOneWalletDrawDistinctNonces) {
  ManagerFake mf;
  // The endpoint takes a while to accept, so unserialised sends would read the same count.
  mf.fake.on("eth_sendRawTransaction", [&mf](const json::Json& params) {
    std::this_thread::sleep_for(100ms);
    std::string raw = params[0].get<std::string>();
    std::lock_guard g(mf.mu);
    mf.raw_txs.push_back(raw);
    return json::Json(to_hex0x(keccak256(from_hex(raw).value())));
  });
  auto client = RpcClient::dial(mf.fake.url()).value();
  auto key = PrivateKey::from_hex(kKey).value();
  TxPlan plan;
  plan.to = address_from_text_lenient(kContract);
  plan.gas_limit = 50000;
  std::vector<std::thread> threads;
  std::atomic<int> ok_count{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (send_transaction(Context::background().with_timeout(10s), *client, key, plan)) ++ok_count;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok_count, 4);
  std::set<std::uint64_t> nonces;
  for (const auto& raw : mf.raw_txs) nonces.insert(recover_eip155_sender(from_hex(raw).value())->tx.nonce);
  EXPECT_EQ(nonces, (std::set<std::uint64_t>{0, 1, 2, 3}));
}

TEST(ChainSender, APendingCountThatLagsNeverRepeatsANonce) {
  // A dev chain mining on a timer leaves its pool out of the "pending" count.
  ManagerFake mf;
  mf.fake.on("eth_getTransactionCount", [](const json::Json&) { return json::Json("0x5"); });
  auto client = RpcClient::dial(mf.fake.url()).value();
  auto key = PrivateKey::from_hex(kKey).value();
  TxPlan plan;
  plan.gas_limit = 50000;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_transaction(Context::background(), *client, key, plan));
  std::vector<std::uint64_t> nonces;
  for (const auto& raw : mf.raw_txs) nonces.push_back(recover_eip155_sender(from_hex(raw).value())->tx.nonce);
  EXPECT_EQ(nonces, (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST(ChainSender, NetVersionAsChainIdSource) {
  ManagerFake mf;
  mf.fake.on("net_version", [](const json::Json&) { return json::Json("5777"); });
  auto client = RpcClient::dial(mf.fake.url()).value();
  auto key = PrivateKey::from_hex(kKey).value();
  TxPlan plan;
  plan.gas_limit = 300000;
  plan.chain_id_source = ChainIdSource::NetVersion;
  ASSERT_TRUE(send_transaction(Context::background(), *client, key, plan));
  EXPECT_EQ(recover_eip155_sender(from_hex(mf.raw_txs[0]).value())->chain_id, U256(5777));
  EXPECT_EQ(mf.fake.count("eth_chainId"), 0u);
}

// ---- Wallet operations: failures before the chain ----

TEST(ChainWalletOps, RefusalsBeforeAnyChainCall) {
  FakeRpc fake;
  auto ctx = Context::background();
  struct Case {
    const char* what;
    Result<std::string> result;
    const char* prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"negative amount", SendERC20Tokens(ctx, fake.url(), kContract, kKey, "0x01", "-5"),
                   "failed to pack transfer call: "});
  cases.push_back({"amount not a number", SendERC20Tokens(ctx, fake.url(), kContract, kKey, "0x01", "12abc"),
                   "failed to pack transfer call: "});
  cases.push_back({"amount beyond 256 bits",
                   SendERC20Tokens(ctx, fake.url(), kContract, kKey, "0x01", std::string(80, '9')),
                   "failed to pack transfer call: "});
  cases.push_back({"bad key", SendERC20Tokens(ctx, fake.url(), kContract, "xyz", "0x01", "1"),
                   "failed to parse private key: "});
  cases.push_back({"bad endpoint", ClaimFaucet(ctx, "ftp://127.0.0.1:1", kContract, kKey),
                   "failed to connect to Ethereum client: "});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_TRUE(c.result.error().message().starts_with(c.prefix)) << c.what << ": " << c.result.error().message();
  }
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace quorvane::chain
