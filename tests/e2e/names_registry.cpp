// The name system end to end: two domain-capable bootnodes writing to a dev chain that
// mines a block a second, three ordinary nodes (C the administrator) and raw test peers.
// The oracle is the contract itself, read by the test, and the bootnodes' wallet nonces.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "chain/registry.h"
#include "chain/rpc.h"
#include "chain/secp256k1.h"
#include "chain/sender.h"
#include "chain/wallet.h"
#include "node/base/bootnode_pool.h"

using namespace bootnet_e2e;
using quorvane::json::Json;
namespace chain = quorvane::chain;

namespace {

// The dev chain's deployer (ganache's first deterministic account): the contract's owner.
const char* const kDeployerKey = "4f3edf983ac636a65a842ce7c78d9aa706d3b113bce9c46f30d7d21715b23b1d";
const char* const kDomainProtocol = "/quorvane/domain/1.0.0";

chain::WalletInfo walletOf(unsigned char seedByte) {
  std::vector<std::uint8_t> seed(32, seedByte);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  return chain::deriveEVMWallet(key.raw()).value();
}

struct Chain {
  std::unique_ptr<Proc> proc;
  std::shared_ptr<chain::RpcClient> client;
  std::string registry;
  std::unique_ptr<chain::RegistryReader> reader;

  std::string owner(const std::string& name) const { return reader->LookupDomainPeerId(name).value_or("<error>"); }
  std::uint64_t registeredAt(const std::string& name) const { return reader->GetDomainRegisteredAt(name).value_or(0); }
  std::uint64_t nonce(const std::string& address) const {
    return client->pending_nonce(quorvane::Context::background().with_timeout(10s),
                                 chain::address_from_text_lenient(address))
        .value_or(~0ull);
  }
  void setRegistrar(const std::string& address, bool allowed) const {
    auto key = chain::PrivateKey::from_hex(kDeployerKey).value();
    chain::TxPlan plan;
    plan.to = chain::address_from_text_lenient(registry);
    plan.data = chain::registryContract()
                    .pack("setRegistrarNode", {chain::abi::Value::address(chain::address_from_text_lenient(address)),
                                               chain::abi::Value::boolean(allowed)})
                    .value();
    plan.gas_limit = 300000;
    auto ctx = quorvane::Context::background().with_timeout(60s);
    auto hash = chain::send_transaction(ctx, *client, key, plan);
    ASSERT_TRUE(hash) << hash.error().message();
    auto receipt = chain::wait_for_receipt(ctx, *client, *hash, {std::chrono::milliseconds(300), 30s});
    ASSERT_TRUE(receipt && receipt->status == 1);
  }
};

// Runs the test peer over a script; one answer per command. Safe to run several at once.
std::vector<Json> testpeer(const std::string& host, unsigned char seed, const fs::path& scratch,
                           const std::vector<Json>& script) {
  static std::atomic<int> runs{0};
  auto file = scratch / ("names-testpeer-" + std::to_string(++runs) + ".jsonl");
  std::string text;
  for (const auto& c : script) text += quorvane::json::compact(c) + "\n";
  writeFile(file, text);
  Proc p("testpeer", host, {testpeerBin().string(), "--seed", seedHex(seed), "--script", file.string()});
  EXPECT_TRUE(p.wait_line("done", 90s)) << "test peer did not finish";
  std::vector<Json> out;
  for (const auto& l : p.lines())
    if (!l.empty() && l[0] == '{')
      if (auto v = quorvane::json::parse(l)) out.push_back(*v);
  return out;
}

// Requests of a raw test peer to a bootnode, one stream each; the reply texts.
Json rawRequests(const std::string& host, unsigned char seed, const fs::path& scratch, const QNode& boot,
                 const std::vector<std::string>& payloads) {
  std::vector<Json> script{{{"op", "connect"}, {"addr", boot.addr()}}};
  for (const auto& p : payloads)
    script.push_back({{"op", "request"}, {"peer", boot.peerId}, {"protocol", kDomainProtocol}, {"payload", p}});
  auto out = testpeer(host, seed, scratch, script);
  Json replies = Json::array();
  for (std::size_t i = 1; i < out.size(); ++i) replies.push_back(out[i].value("reply", std::string("<none>")));
  return replies;
}

std::string request(const std::string& op, const std::string& domain, const std::string& peer = "x") {
  return quorvane::json::compact(Json{{"Op", op}, {"Domain", domain}, {"PeerID", peer}, {"EthAddress", ""}}) + "\n";
}

std::string refusal(const std::string& error) {
  return quorvane::json::compact(
             quorvane::json::Record{{"Success", false}, {"PeerID", ""}, {"Domains", nullptr}, {"Error", error}}) +
         "\n";
}

Json api(const QNode& n, const std::string& method, const std::string& path, const std::string& body = "") {
  auto a = http(n.name, method, "http://127.0.0.1:8080" + path, body);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json(a.body);
}

Json okAnswer() { return Json{{"success", true}}; }

Json domainsOf(const QNode& n) { return api(n, "GET", "/api/domains?includeBanned=true")["domains"]; }

// A label that the bootnodes' hash slot puts on `wanted` (0 or 1 in base58 order).
std::string labelOn(const std::string& base, int wanted) {
  // The last byte's low bit decides the hash's parity, so one of these fits.
  for (const char* tail : {"", "a", "b"}) {
    std::string l = base + tail;
    if (static_cast<int>(quorvane::node::fnv1a32(l) % 2) == wanted) return l;
  }
  return base;
}

}  // namespace

TEST(NamesRegistry, RegisterRefuseRevokeRaceAndFailover) {
  Net net;
  auto scratch = scratch_dir("names_registry");
  QNode d1 = makeQNode(net, scratch, "d1", 0x31, 1, 2, true);
  QNode d2 = makeQNode(net, scratch, "d2", 0x32, 1, 3, true);
  QNode a = makeQNode(net, scratch, "na", 0x41, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x42, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x43, 1, 13);
  net.add_host("tp");
  (void)net.attach("tp", 1, 20);
  // The eight racing peers each get an address: a host takes at most 8 connections from one.
  for (int i = 0; i < 8; ++i) {
    net.add_host("tp" + std::to_string(i));
    (void)net.attach("tp" + std::to_string(i), 1, 30 + i);
  }
  // Slot order is base58 order of the bootnodes' peer IDs.
  const bool d1First = d1.peerId < d2.peerId;
  const int slotD1 = d1First ? 0 : 1;
  const int slotD2 = 1 - slotD1;
  const auto w1 = walletOf(0x31);
  const auto w2 = walletOf(0x32);

  // The dev chain, a block a second, both bootnode wallets funded registrars.
  Chain ch;
  const fs::path info = scratch / "chain.json";
  ch.proc = std::make_unique<Proc>(
      "chain", "",
      std::vector<std::string>{"node", std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain.mjs", "--host",
                               "198.18.1.1", "--port", "8545", "--block-time", "1", "--registrar", w1.address,
                               "--registrar", w2.address, "--account", "0x" + w1.private_key + ",100000000000000000000",
                               "--account", "0x" + w2.private_key + ",100000000000000000000", "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s)) << "dev chain did not start";
  const Json chainInfo = readJson(info);
  ch.registry = chainInfo["contracts"]["registry"];
  ch.client = chain::RpcClient::dial(chainInfo["rpc_url"].get<std::string>()).value();
  ch.reader = std::make_unique<chain::RegistryReader>(ch.client, chain::address_from_text_lenient(ch.registry),
                                                      chain::EmptyPeerId::Value);

  Proc dns("dns", "", dnsRecordArgs("198.18.1.1", 5353, {d1.addr() + "/d", d2.addr() + "/d"}));
  setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  setenv("QUORVANE_DOH_RESOLVERS", "", 1);
  setenv("QUORVANE_CHAIN_RPC", chainInfo["rpc_url"].get<std::string>().c_str(), 1);
  setenv("QUORVANE_REGISTRY_CONTRACT", ch.registry.c_str(), 1);
  setenv("QUORVANE_ADMIN_PEER_ID", c.peerId.c_str(), 1);

  d1.start("", true);
  d2.start();
  ASSERT_TRUE(d1.waitLine("[ADMIN] Bootnode started successfully", 60s)) << d1.dump();
  ASSERT_TRUE(d2.waitLine("[ADMIN] Bootnode started successfully", 60s)) << d2.dump();
  a.start("", true);
  b.start();
  c.start();
  for (QNode* n : {&a, &b, &c})
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->dump();
  for (QNode* n : {&a, &b, &c})
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", "http://127.0.0.1:8080/api/node").status == 200; }, 30s));

  // A registers by route: the contract maps it to A, A keeps the files, B lists it
  // with the contract's registration time.
  const std::string alice = labelOn("alice", slotD1);
  ASSERT_EQ(api(a, "POST", "/api/domain/register", Json{{"domain", alice}}.dump()), okAnswer());
  EXPECT_EQ(ch.owner(alice + ".tovr"), a.peerId);
  const Json mine = {{"domain", alice + ".tovr"}, {"peer_id", a.peerId}};
  EXPECT_EQ(readJson(a.data() / "mydomain.json"), mine);
  EXPECT_FALSE(fs::exists(a.data() / "domain_deleted"));
  const std::string registeredAt = std::to_string(ch.registeredAt(alice + ".tovr"));
  EXPECT_TRUE(eventually(
      [&] {
        auto d = domainsOf(b);
        return d.contains(alice + ".tovr") && d[alice + ".tovr"]["peerId"] == a.peerId &&
               d[alice + ".tovr"]["timestamp"] == registeredAt;
      },
      10s))
      << domainsOf(b).dump();

  // A second name replaces the first in every list after the next push.
  const std::string alice2 = labelOn("alice2", slotD1);
  ASSERT_EQ(api(a, "POST", "/api/domain/register", Json{{"domain", alice2}}.dump()), okAnswer());
  EXPECT_EQ(ch.owner(alice + ".tovr"), a.peerId) << "older names stay on the contract";
  for (QNode* n : {&a, &b, &c}) {
    EXPECT_TRUE(eventually(
        [&] {
          auto d = domainsOf(*n);
          return d.contains(alice2 + ".tovr") && !d.contains(alice + ".tovr");
        },
        15s))
        << n->name << ": " << domainsOf(*n).dump();
  }

  // Refusals: each with its text, none moving the bootnode's nonce or the maps.
  const std::string bob = labelOn("bob", slotD1);
  ASSERT_EQ(api(b, "POST", "/api/domain/register", Json{{"domain", bob}}.dump()), okAnswer());
  const std::uint64_t nonceBefore = ch.nonce(w1.address);
  const std::string d2Name = labelOn("other", slotD2);
  auto replies = rawRequests(
      "tp", 0x51, scratch, d1,
      {request("delete", alice2), request("delete", alice2, a.peerId), request("register", "a.b"),
       request("register", ""), request("admin-delete", bob), request("register", d2Name), request("mint", alice2),
       "not json\n"});
  ASSERT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies[0], refusal("cannot delete: not owner or not found"));
  EXPECT_EQ(replies[1], refusal("cannot delete: not owner or not found"));
  EXPECT_EQ(replies[2], refusal("invalid domain format: a.b.tovr"));
  EXPECT_EQ(replies[3], refusal("invalid domain format: .tovr"));
  EXPECT_EQ(replies[4], refusal("not authorized"));
  EXPECT_EQ(replies[5], refusal("wrong bootnode: domain " + d2Name + " is assigned to " + shortId(d2.peerId)));
  EXPECT_EQ(replies[6], refusal("unknown op"));
  EXPECT_NE(replies[7].get<std::string>().find("\"Success\":false"), std::string::npos) << replies[7];
  EXPECT_EQ(replies[7].get<std::string>().find("Domains"), std::string::npos) << replies[7];
  // A 2 MiB line and one that never ends: the bootnode stops reading at 1 MiB and closes.
  auto endless = testpeer("tp", 0x51, scratch,
                          {{{"op", "connect"}, {"addr", d1.addr()}},
                           {{"op", "endless"}, {"peer", d1.peerId}, {"protocol", kDomainProtocol}, {"prefix", "\""},
                            {"bytes", 2 << 20}},
                           {{"op", "endless"}, {"peer", d1.peerId}, {"protocol", kDomainProtocol}, {"prefix", "\""},
                            {"bytes", 64 << 20}}});
  ASSERT_EQ(endless.size(), 3u);
  EXPECT_EQ(endless[1].value("closed", false), true) << endless[1].dump();
  EXPECT_EQ(endless[2].value("closed", false), true) << endless[2].dump();
  EXPECT_TRUE(d1.waitLine("[BOOTNODE] Failed to decode request: json message exceeds 1048576 bytes", 5s));
  auto taken = api(b, "POST", "/api/domain/register", Json{{"domain", alice2}}.dump());
  EXPECT_EQ(taken["error"], "domain already registered on blockchain: " + alice2 + ".tovr");
  EXPECT_EQ(ch.nonce(w1.address), nonceBefore);
  EXPECT_EQ(domainsOf(b)[bob + ".tovr"]["peerId"], b.peerId);
  EXPECT_EQ(ch.owner(alice2 + ".tovr"), a.peerId);

  // With D1's registrar right revoked the write reverts and changes nothing; the
  // retry after the right is back is not refused as in progress.
  const std::string bob2 = labelOn("bob2", slotD1);
  ch.setRegistrar(w1.address, false);
  auto reverted = api(b, "POST", "/api/domain/register", Json{{"domain", bob2}}.dump());
  EXPECT_EQ(reverted["error"], "blockchain registration failed: transaction reverted");
  EXPECT_EQ(ch.owner(bob + ".tovr"), b.peerId);
  EXPECT_EQ(readJson(b.data() / "mydomain.json")["domain"], bob + ".tovr");
  ch.setRegistrar(w1.address, true);

  // B stopped, C (the administrator) removes B's name, B restarted: the saved-name check
  // finds it gone from the contract and releases it.
  b.proc->stop();
  EXPECT_EQ(api(c, "POST", "/api/admin/domains/delete", Json{{"domain", bob + ".tovr"}}.dump()),
            okAnswer());
  EXPECT_EQ(ch.owner(bob + ".tovr"), "");
  b.start();
  EXPECT_TRUE(eventually([&] { return fs::exists(b.data() / "domain_deleted"); }, 25s)) << b.dump();
  EXPECT_FALSE(fs::exists(b.data() / "mydomain.json"));
  EXPECT_EQ(api(b, "GET", "/api/node")["domain"], "");

  // A and C race for one name: one wins, the other ends on the contract's refusal.
  const std::string same = labelOn("same", slotD1);
  auto ra = std::async(std::launch::async,
                       [&] { return api(a, "POST", "/api/domain/register", Json{{"domain", same}}.dump()); });
  auto rc = std::async(std::launch::async,
                       [&] { return api(c, "POST", "/api/domain/register", Json{{"domain", same}}.dump()); });
  Json answers[] = {ra.get(), rc.get()};
  const int wins = (answers[0]["success"] == true) + (answers[1]["success"] == true);
  EXPECT_EQ(wins, 1) << answers[0].dump() << answers[1].dump();
  for (const auto& ans : answers)
    if (ans["success"] != true) {
      EXPECT_EQ(ans["error"], "domain already registered on blockchain: " + same + ".tovr");
    }
  EXPECT_EQ(ch.owner(same + ".tovr"), answers[0]["success"] == true ? a.peerId : c.peerId);

  // Eight peers register eight names of D1 at once: all succeed on consecutive nonces.
  const std::uint64_t before8 = ch.nonce(w1.address);
  std::vector<std::future<Json>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::async(std::launch::async, [&, i] {
      return rawRequests("tp" + std::to_string(i), static_cast<unsigned char>(0x60 + i), scratch, d1,
                         {request("register", labelOn("peer" + std::to_string(i), slotD1))});
    }));
  }
  const Json registered = Json::array({quorvane::json::compact(
                                           quorvane::json::Record{{"Success", true}, {"PeerID", ""}, {"Domains", nullptr},
                                                                  {"Error", ""}}) +
                                       "\n"});
  for (auto& f : eight) EXPECT_EQ(f.get(), registered);
  EXPECT_EQ(ch.nonce(w1.address), before8 + 8);

  // D1's own console registration goes through its service to the contract. A busy
  // bootnode would pick the other one for its own name, so wait until it is idle.
  const std::string busyTag = "[BOOTNODE ACTIVITY] " + shortId(d1.peerId) + ": ";
  EXPECT_TRUE(eventually(
      [&] {
        std::string last;
        for (const auto& l : d1.proc->lines())
          if (l.find(busyTag) != std::string::npos) last = l;
        return last.ends_with("cleared");
      },
      10s));
  const std::string boss = labelOn("boss", slotD1);
  d1.command("register " + boss);
  EXPECT_TRUE(d1.waitLine("You have successfully registered domain " + boss + ".tovr", 30s)) << d1.dump();
  EXPECT_EQ(ch.owner(boss + ".tovr"), d1.peerId);

  // D2 down: a write of a D2 name fails over once and comes back at once with D1's
  // wrong-bootnode refusal; D1 still answers reads.
  d2.proc->kill();
  const int waitsBefore = a.count("Bootnode busy, waiting 5s");
  auto t0 = Clock::now();
  auto failover = api(a, "POST", "/api/domain/register", Json{{"domain", d2Name}}.dump());
  EXPECT_EQ(failover["error"], "wrong bootnode: domain " + d2Name + " is assigned to " + shortId(d2.peerId));
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(a.count("Bootnode busy, waiting 5s"), waitsBefore);

  // A deletes its name: the contract drops it, the files follow, every list drops it.
  const std::string aName = readJson(a.data() / "mydomain.json")["domain"];
  ASSERT_EQ(api(a, "POST", "/api/domain/delete"), okAnswer());
  EXPECT_EQ(ch.owner(aName), "");
  EXPECT_FALSE(fs::exists(a.data() / "mydomain.json"));
  EXPECT_TRUE(fs::exists(a.data() / "domain_deleted"));
  for (QNode* n : {&a, &c})
    EXPECT_TRUE(eventually([&] { return !domainsOf(*n).contains(aName); }, 15s)) << n->name;

  // D1 dies right after sending A's transaction: A gets an error and keeps its own name,
  // the contract has the new name all the same, and once D1 is back every node resolves
  // it to A. A can then delete it; its own name and files stay.
  const std::string keep = labelOn("keep", slotD1);
  ASSERT_EQ(api(a, "POST", "/api/domain/register", Json{{"domain", keep}}.dump()), okAnswer());
  const std::string late = labelOn("late", slotD1);
  const int sentBefore = d1.count("[BLOCKCHAIN] Transaction sent:");
  auto pending = std::async(std::launch::async,
                            [&] { return api(a, "POST", "/api/domain/register", Json{{"domain", late}}.dump()); });
  ASSERT_TRUE(eventually([&] { return d1.count("[BLOCKCHAIN] Transaction sent:") > sentBefore; }, 30s));
  d1.proc->kill();
  auto interrupted = pending.get();
  EXPECT_EQ(interrupted["success"], false) << interrupted.dump();
  EXPECT_EQ(readJson(a.data() / "mydomain.json")["domain"], keep + ".tovr");
  EXPECT_TRUE(eventually([&] { return ch.owner(late + ".tovr") == a.peerId; }, 15s));
  d1.start("", true);
  ASSERT_TRUE(d1.waitLine("[ADMIN] Bootnode started successfully", 60s)) << d1.dump();
  for (QNode* n : {&b, &c}) {
    EXPECT_TRUE(eventually(
        [&] {
          auto d = domainsOf(*n);
          return d.contains(late + ".tovr") && d[late + ".tovr"]["peerId"] == a.peerId;
        },
        20s))
        << n->name << ": " << domainsOf(*n).dump();
  }
  // The delete goes to D1 again. A's host may still back off from dialling the D1 that
  // died ("Delete error: failed to open stream: …"): the user tries again, as here, until
  // the delete goes through or 120 s have passed.
  const std::string deleted = "Domain " + late + ".tovr deleted.";
  for (auto until = std::chrono::steady_clock::now() + 120s;
       a.count(deleted) == 0 && std::chrono::steady_clock::now() < until;) {
    const int errors = a.count("Delete error:");
    a.command("deldomain " + late);
    ASSERT_TRUE(eventually([&] { return a.count(deleted) > 0 || a.count("Delete error:") > errors; }, 60s)) << a.dump();
    if (a.count(deleted) == 0) std::this_thread::sleep_for(3s);  // the host's dial back-off
  }
  EXPECT_EQ(a.count(deleted), 1) << a.dump();
  EXPECT_EQ(ch.owner(late + ".tovr"), "");
  EXPECT_EQ(readJson(a.data() / "mydomain.json")["domain"], keep + ".tovr");
  EXPECT_FALSE(fs::exists(a.data() / "domain_deleted"));
  EXPECT_EQ(api(a, "GET", "/api/node")["domain"], keep);
}
