// Moderation on the dev chain: bootnode B (its wallet the contract's node manager and a
// registrar, "/d/m" in DNS), sub-administrator A, target T (owner of a name), bystander C,
// a node D whose DNS view of B lacks "/m", and the raw test peer X holding the
// main-administrator identity. The oracle is
// the peer-management contract itself, read by the test, and B's wallet nonce.
#include <gtest/gtest.h>

#include <future>

#include "wallet_support.h"
#include "chain/peer_manager.h"
#include "chain/rpc.h"

using namespace bootnet_e2e;
using wallet_e2e::walletOf;
using quorvane::json::Json;
namespace chain = quorvane::chain;

namespace {

// The dev chain's deployer (ganache's first deterministic account): owner of every contract.
const char* const kDeployerKey = "4f3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d";
const char* const kDeployerAddress = "0x90F8bf6A479f320ead074411a4B0e7944Ea8c9C1";
constexpr const char* kBanProtocol = "/quorvane/admin/ban/1.0.0";
constexpr const char* kNoticeProtocol = "/quorvane/ban-notify/1.0.0";
constexpr const char* kContractWriteProtocol = "/quorvane/admin-contract-write/1.0.0";
constexpr const char* kRegistryProtocol = "/quorvane/peerreg/1.0.0";
constexpr unsigned char kSeedB = 0x71, kSeedA = 0x72, kSeedT = 0x73, kSeedC = 0x74, kSeedD = 0x75, kSeedX = 0x76;
// The cache lifetime of B and C, shortened so a ban written past the gossip shows soon.
constexpr int kCacheMs = 3000;

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The test's own view of the contract: direct reads, and writes signed with a given key.
struct Contract {
  chain::ChainConfig config;
  std::shared_ptr<chain::RpcClient> rpc;

  std::unique_ptr<chain::PeerManager> manager(const std::string& key) const {
    chain::PeerManagerOptions opts;
    opts.receipts.interval = std::chrono::milliseconds(300);
    opts.receipts.timeout = 30s;
    return chain::PeerManager::NewPeerManager(quorvane::Context::background(), config, key, opts).value();
  }
  int status(const std::string& peer) const {
    auto st = manager("")->CheckPeerStatusDirect(quorvane::Context::background().with_timeout(10s), peer);
    return st ? static_cast<int>(*st) : -1;
  }
  std::uint64_t nonce(const std::string& address) const {
    return rpc->pending_nonce(quorvane::Context::background().with_timeout(10s), chain::address_from_text_lenient(address))
        .value_or(~0ull);
  }
};

Json api(const QNode& n, const std::string& method, const std::string& path, const std::string& body = "",
         std::chrono::seconds maxTime = 10s) {
  auto a = http(n.name, method, "http://127.0.0.1:8080" + path, body, "application/json", maxTime);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json(a.body);
}

Json banRoute(const QNode& n, const std::string& route, const std::string& peer) {
  return api(n, "POST", "/api/admin/" + route, Json{{"peer_id", peer}}.dump(), 120s);
}

Json console(const QNode& n, const std::string& route, const Json& call) {
  return api(n, "POST", "/api/admin/" + route, call.dump(), 60s);
}

bool flag(const QNode& n) {
  const Json status = api(n, "GET", "/api/ban/status");
  return status.is_object() && status.value("isBanned", false);
}

Json refused(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

Json request(const std::string& peer, const char* protocol, const std::string& payload) {
  return Json{{"op", "request"}, {"peer", peer}, {"protocol", protocol}, {"payload", payload}};
}

// The JSON a reply text holds (its text when it is none).
Json parsed(const Json& answer) {
  auto v = quorvane::json::parse(answer.value("reply", ""));
  return v ? *v : Json(answer.value("reply", "<none>"));
}

// Ids of /api/peers, online ones marked.
std::map<std::string, bool> peerList(const QNode& n, const std::string& query = "") {
  std::map<std::string, bool> out;
  const Json list = api(n, "GET", "/api/peers" + query);
  if (!list.is_object() || !list.contains("peers")) return out;
  for (const auto& e : list["peers"]) out[e.value("id", "")] = e.value("online", false);
  return out;
}

}  // namespace

TEST(ModerationChain, BansRefusalsForgeriesRacesAndTheChainAsLastWord) {
  Net net;
  auto scratch = scratch_dir("moderation_chain");
  QNode b = makeQNode(net, scratch, "mb", kSeedB, 1, 2, true);
  QNode a = makeQNode(net, scratch, "ma", kSeedA, 1, 11);
  QNode t = makeQNode(net, scratch, "mt", kSeedT, 1, 12);
  QNode c = makeQNode(net, scratch, "mc", kSeedC, 1, 13);
  QNode d = makeQNode(net, scratch, "md", kSeedD, 1, 14);
  net.add_host("mx");
  (void)net.attach("mx", 1, 20);
  const std::string xId = identity(kSeedX).first;
  const auto wb = walletOf(kSeedB);
  const auto wa = walletOf(kSeedA);

  const fs::path info = scratch / "chain.json";
  auto chainProc = std::make_unique<Proc>(
      "chain", "",
      std::vector<std::string>{"node", std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain.mjs", "--host",
                               "198.18.1.1", "--port", "8545", "--block-time", "1", "--node-manager", wb.address, "--registrar", wb.address,
                               "--account", "0x" + wb.private_key + ",100000000000000000000", "--account",
                               "0x" + wa.private_key + ",100000000000000000000", "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s)) << "dev chain did not start";
  const Json chainInfo = readJson(info);
  Contract contract;
  contract.config.rpc_url = chainInfo["rpc_url"];
  contract.config.manage_peers_address = chainInfo["contracts"]["manage_peers"];
  contract.config.registry_address = chainInfo["contracts"]["registry"];
  contract.rpc = chain::RpcClient::dial(contract.config.rpc_url).value();

  Proc dns("dns", "", dnsRecordArgs("198.18.1.1", 5353, {b.addr() + "/d/m"}));
  Proc dnsPlain("dns-plain", "", dnsRecordArgs("198.18.1.1", 5354, {b.addr() + "/d"}));
  setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  setenv("QUORVANE_DOH_RESOLVERS", "", 1);
  setenv("QUORVANE_CHAIN_RPC", contract.config.rpc_url.c_str(), 1);
  setenv("QUORVANE_REGISTRY_CONTRACT", contract.config.registry_address.c_str(), 1);
  setenv("QUORVANE_MANAGE_PEERS_CONTRACT", contract.config.manage_peers_address.c_str(), 1);
  setenv("QUORVANE_ADMIN_PEER_ID", xId.c_str(), 1);
  d.extraEnv["QUORVANE_DNS_RESOLVER"] = "198.18.1.1:5354";
  for (QNode* n : {&b, &c}) n->extraEnv["QUORVANE_TEST_BAN_CACHE_MS"] = std::to_string(kCacheMs);
  writeFile(b.data() / "sub_admins.json", "[\"" + a.peerId + "\"]");

  b.start();
  ASSERT_TRUE(b.waitLine("[ADMIN] Bootnode started successfully", 60s)) << b.dump();
  for (QNode* n : {&a, &t, &c, &d}) n->start();
  for (QNode* n : {&a, &t, &c, &d})
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->dump();
  for (QNode* n : {&a, &t, &c, &d})
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", "http://127.0.0.1:8080/api/node").status == 200; }, 30s));
  auto dump = [&] { return b.dump() + a.dump() + t.dump() + c.dump(); };
  const std::string rejected = "[BAN] Rejected connection from banned peer " + shortId(t.peerId);
  const std::string gossipOnT = "[BAN GOSSIP] Received ban notification for peer: " + shortId(t.peerId);

  // T owns a name, so the other nodes count it online while it is connected.
  ASSERT_EQ(api(t, "POST", "/api/domain/register", Json{{"domain", "target"}}.dump(), 120s), Json({{"success", true}}))
      << b.dump() << t.dump();

  // ---- Ban through the bootnode: the contract, T's flag, B's connection, registry and the bystander.
  ASSERT_EQ(banRoute(a, "ban-peer", t.peerId), Json({{"success", true}})) << dump();
  EXPECT_EQ(contract.status(t.peerId), 1);
  EXPECT_TRUE(eventually([&] { return flag(t); }, 2s)) << t.dump();
  EXPECT_TRUE(b.waitLine("[ADMIN] Disconnecting banned peer: " + t.peerId, 5s)) << b.dump();
  EXPECT_TRUE(b.waitLine(rejected, 20s)) << b.dump();
  EXPECT_TRUE(c.waitLine(gossipOnT, 10s)) << c.dump();
  EXPECT_FALSE(flag(c));
  // X, the main administrator: B's registry no longer lists T; "Ban" is no action.
  auto xs = runTestpeer("mx", kSeedX, scratch,
                        {{{"op", "connect"}, {"addr", b.addr()}},
                         request(b.peerId, kRegistryProtocol, R"({"op":"list"})" "\n"),
                         request(b.peerId, kBanProtocol, Json{{"action", "Ban"}, {"peer_id", t.peerId}}.dump() + "\n")});
  ASSERT_EQ(xs.size(), 3u);
  const std::string listing = xs[1].value("reply", "");
  EXPECT_EQ(listing.find(t.peerId), std::string::npos) << listing;
  EXPECT_NE(listing.find(a.peerId), std::string::npos) << listing;
  EXPECT_EQ(parsed(xs[2]), refused("unknown action: Ban"));

  // ---- Unban: the contract at 0, T's flag cleared, T back on B. T, turned away by B, has
  // no path for the unban gossip, so its own periodic check clears the flag.
  const int registeredBefore = b.count("[PEER REGISTRY] Registered peer " + shortId(t.peerId));
  ASSERT_EQ(banRoute(a, "unban-peer", t.peerId), Json({{"success", true}})) << dump();
  EXPECT_EQ(contract.status(t.peerId), 0);
  EXPECT_TRUE(eventually([&] { return !flag(t); }, 12s)) << t.dump();
  EXPECT_TRUE(eventually([&] { return b.count("[PEER REGISTRY] Registered peer " + shortId(t.peerId)) > registeredBefore; },
                         40s))
      << b.dump() << t.dump();

  // ---- Refusals: who may not ban, what is no request, and a bootnode whose wallet lost its role.
  EXPECT_EQ(banRoute(c, "ban-peer", t.peerId), refused("admin access required"));
  EXPECT_EQ(banRoute(d, "ban-peer", t.peerId),
            refused("no managePeers-capable bootnodes available (requires /m flag in DNS)"));
  EXPECT_EQ(api(a, "POST", "/api/admin/ban-peer", ""), refused("invalid request"));
  auto get = http(a.name, "GET", "http://127.0.0.1:8080/api/ban/check");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  EXPECT_EQ(contract.status(t.peerId), 0);

  const int broadcasts = b.count("[BAN GOSSIP] Broadcasted ban notification");
  const int disconnects = b.count("[ADMIN] Disconnecting banned peer");
  auto owner = contract.manager(kDeployerKey);
  ASSERT_TRUE(owner->SetNodeManager(quorvane::Context::background().with_timeout(30s), wa.address));
  EXPECT_EQ(banRoute(a, "ban-peer", t.peerId),
            refused("failed to add peer to blacklist: transaction failed - check if wallet is nodeManager"));
  ASSERT_TRUE(owner->SetNodeManager(quorvane::Context::background().with_timeout(30s), wb.address));
  EXPECT_EQ(contract.status(t.peerId), 0);
  EXPECT_EQ(b.count("[BAN GOSSIP] Broadcasted ban notification"), broadcasts);
  EXPECT_EQ(b.count("[ADMIN] Disconnecting banned peer"), disconnects);

  // ---- The console through A's routes (the registry part runs on A, its writes on B).
  const Json managerLower = lower(wb.address);
  EXPECT_EQ(console(a, "contract-read", {{"function", "owner"}}), Json(kDeployerAddress));
  EXPECT_EQ(console(a, "contract-read", {{"function", "owner"}, {"contract", "managePeers"}}), Json(lower(kDeployerAddress)));
  EXPECT_EQ(console(a, "contract-read", {{"function", "nodeManager"}, {"contract", "managePeers"}}), managerLower);
  EXPECT_EQ(console(a, "contract-read", {{"function", "getNodeManager"}, {"contract", "managePeers"}}), managerLower);
  const struct {
    Json call;
    Json answer;
  } reads[] = {
      {{{"function", "getDomainAtIndex"}, {"args", Json::array({"2"})}}, refused("index must be a number")},
      {{{"function", "getDomainAtIndex"}, {"args", Json::array({-1})}}, refused("index must be a number")},
      {{{"function", "isRegistered"}}, refused("isRegistered requires 1 argument (domain)")},
      {{{"function", "checkPeerStatus"}, {"contract", "managePeers"}}, refused("checkPeerStatus requires 1 argument (peerId)")},
      {{{"function", "frobnicate"}}, refused("unknown function: frobnicate")},
      {{{"function", "frobnicate"}, {"contract", "managePeers"}}, refused("unknown ManagePeers function: frobnicate")},
      {{{"function", "totalDomains"}}, Json(1)},
  };
  for (const auto& r : reads) EXPECT_EQ(console(a, "contract-read", r.call), r.answer) << r.call;
  EXPECT_EQ(console(a, "contract-write", {{"function", "addToBlacklist"}, {"args", Json::array({t.peerId})}, {"contract", "managePeers"}}),
            refused("transaction failed - check if wallet is nodeManager"));
  EXPECT_EQ(console(c, "contract-write", {{"function", "removeDomain"}, {"args", Json::array({"x.tovr"})}}),
            refused("bootnode error: admin access required"));
  EXPECT_EQ(console(a, "contract-write", {{"function", "frobnicate"}}), refused("bootnode error: unknown function: frobnicate"));

  // ---- Forgeries: X is no bootnode. Its ban gossip (which reaches T through B) and its
  // notice change nothing; its contract write split in two is read whole; an endless
  // request is cut off and B serves on.
  xs = runTestpeer("mx", kSeedX, scratch,
                   {{{"op", "connect"}, {"addr", b.addr()}},
                    {{"op", "publish"}, {"topic", "quorvane:bans"}, {"waitPeer", b.peerId},
                     {"data", Json{{"type", "ban"}, {"peer_id", t.peerId}, {"timestamp", 1}}.dump()}},
                    {{"op", "connect"}, {"addr", t.addr()}},
                    {{"op", "push"}, {"peer", t.peerId}, {"protocol", kNoticeProtocol},
                     {"payload", R"({"message":"forged","type":"banned"})" "\n"}},
                    {{"op", "split"}, {"peer", b.peerId}, {"protocol", kContractWriteProtocol},
                     {"parts", Json::array({R"({"args":[],"fun)", R"(ction":"setOwner"})"})}, {"gap_ms", 200}},
                    {{"op", "endless"}, {"peer", b.peerId}, {"protocol", kContractWriteProtocol},
                     {"prefix", R"({"args":[],"function":")"}, {"bytes", 2 << 20}},
                    request(b.peerId, kBanProtocol, Json{{"action", "Ban"}, {"peer_id", "x"}}.dump() + "\n")});
  ASSERT_EQ(xs.size(), 7u);
  EXPECT_TRUE(xs[1].value("ok", false) && xs[1].value("seen", false)) << xs[1];
  EXPECT_TRUE(xs[3].value("ok", false)) << xs[3];
  EXPECT_EQ(parsed(xs[4]), refused("setOwner requires 1 argument (newOwner address)"));
  EXPECT_EQ(parsed(xs[5]), refused("failed to read request"));
  EXPECT_EQ(parsed(xs[6]), refused("unknown action: Ban"));

  // ---- Two bans at once, after earlier transactions of B's wallet: both written, two nonces.
  const std::uint64_t nonceBefore = contract.nonce(wb.address);
  auto first = std::async(std::launch::async, [&] { return banRoute(a, "ban-peer", "race-peer-one"); });
  auto second = std::async(std::launch::async, [&] { return banRoute(a, "ban-peer", "race-peer-two"); });
  EXPECT_EQ(first.get(), Json({{"success", true}})) << b.dump();
  EXPECT_EQ(second.get(), Json({{"success", true}})) << b.dump();
  EXPECT_EQ(contract.status("race-peer-one"), 1);
  EXPECT_EQ(contract.status("race-peer-two"), 1);
  EXPECT_EQ(contract.nonce(wb.address), nonceBefore + 2);
  // Their gossip reached T after X's forgery: T counted neither X's ban nor its notice.
  EXPECT_TRUE(t.waitLine("[BAN GOSSIP] Received ban notification for peer: race-peer-two", 10s)) << t.dump();
  EXPECT_TRUE(t.waitLine("[BAN GOSSIP] Received ban notification for peer: race-peer-one", 10s)) << t.dump();
  EXPECT_EQ(t.count(gossipOnT), 1) << t.dump();
  EXPECT_EQ(t.count("[BAN] Message: forged"), 0) << t.dump();
  EXPECT_FALSE(flag(t));
  EXPECT_EQ(c.count(gossipOnT), 1) << c.dump();  // the refused ban sent no gossip

  // ---- The contract has the last word: a ban written past the bootnodes.
  // C's peer list shows T online until C's cache entry runs out.
  ASSERT_TRUE(eventually([&] { return peerList(c).contains(t.peerId); }, 20s)) << api(c, "GET", "/api/peers") << dump();
  auto manager = contract.manager(wb.private_key);
  ASSERT_TRUE(manager->AddToBlacklist(quorvane::Context::background().with_timeout(30s), t.peerId));
  EXPECT_EQ(console(a, "contract-read", {{"function", "checkPeerStatus"}, {"args", Json::array({t.peerId})}, {"contract", "managePeers"}}),
            Json({{"peerId", t.peerId}, {"status", 1}, {"statusText", "banned"}}));
  EXPECT_TRUE(eventually([&] { return flag(t); }, 13s)) << t.dump();
  EXPECT_TRUE(eventually([&] { return !peerList(c).contains(t.peerId); }, 2s * kCacheMs / 1000 + 2s))
      << api(c, "GET", "/api/peers");
  auto all = peerList(c, "?includeBanned=true");
  EXPECT_TRUE(all.contains(t.peerId) && all[t.peerId]) << api(c, "GET", "/api/peers?includeBanned=true");
  EXPECT_FALSE(peerList(c, "?includeBanned=TRUE").contains(t.peerId));
  // B's cache ran out too: T's redial is turned away.
  const int rejections = b.count(rejected);
  t.proc->stop();
  t.start();
  EXPECT_TRUE(eventually([&] { return b.count(rejected) > rejections; }, 20s)) << b.dump() << t.dump();
  EXPECT_TRUE(eventually([&] { return flag(t); }, 20s)) << t.dump();
  // And lifted past them: the flag follows.
  ASSERT_TRUE(manager->RemoveFromBlacklist(quorvane::Context::background().with_timeout(30s), t.peerId));
  EXPECT_TRUE(eventually([&] { return !flag(t); }, 13s)) << t.dump();

  // ---- B killed mid-ban, once its write is on the way: A's route fails at once; the ban
  // still lands and T's flag follows the chain.
  const int sent = b.count("[PEER MANAGER] Blacklist transaction sent");
  auto dying = std::async(std::launch::async, [&] { return banRoute(a, "ban-peer", t.peerId); });
  ASSERT_TRUE(eventually([&] { return b.count("[PEER MANAGER] Blacklist transaction sent") > sent; }, 20s)) << b.dump();
  b.proc->kill();
  const auto killedAt = Clock::now();
  ASSERT_EQ(dying.wait_for(10s), std::future_status::ready);
  const Json dead = dying.get();
  EXPECT_LT(Clock::now() - killedAt, 5s);
  EXPECT_EQ(dead.value("success", true), false) << dead;
  EXPECT_TRUE(dead.value("error", "").starts_with("failed to read response")) << dead;
  EXPECT_TRUE(eventually([&] { return contract.status(t.peerId) == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return flag(t); }, 13s)) << t.dump();

  // ---- The chain stopped: the flag stays, the check reports the failure within its deadline.
  chainProc->stop();
  const auto checkStart = Clock::now();
  const Json check = api(t, "POST", "/api/ban/check", "", 20s);
  EXPECT_LT(Clock::now() - checkStart, 11s);
  EXPECT_EQ(check.value("success", true), false) << check;
  EXPECT_TRUE(check.value("error", "").starts_with("Failed to check ban status: ")) << check;
  EXPECT_TRUE(flag(t));
}
