// Moderation on real nodes of this machine with the peer-management contract behind a
// scripted chain endpoint: the bootnode's ban request handler, the ban notice, and the
// console's peer-management functions.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "../chain/fake_rpc.h"
#include "../node/node_fixture.h"
#include "chain/abi.h"
#include "chain/bytes.h"
#include "chain/keccak.h"
#include "chain/peer_manager.h"
#include "chain/registry.h"
#include "node/core/node.h"
#include "node/names/contract_writer.h"
#include "node/names/domain_registry.h"
#include "p2p/host.h"
#include "p2p/pubsub.h"

namespace quorvane::node {
namespace {

using namespace std::chrono_literals;
using chain::abi::Value;

constexpr const char* kKey = "4646464646464646464646464646464646464646464646464646464646464646";
constexpr const char* kContract = "0x254dffcd3277C0b1660F6d42EFbB754edaBAbC2B";
constexpr const char* kManager = "0x90F8bf6A479f320ead074411a4B0e7944Ea8c9C1";

// The peer-management contract: statuses per peer, blacklist writes that revert on demand.
struct ContractFake {
  chain::fakes::FakeRpc rpc;
  chain::abi::Contract abi = chain::abi::Contract::parse(chain::kManagePeersABI).value();
  std::mutex mu;
  std::map<std::string, int> statuses;
  std::atomic<bool> revert{false};
  std::atomic<int> sent{0};

  ContractFake() {
    rpc.on("eth_call", [this](const json::Json& params) -> json::Json {
      auto data = chain::from_hex(params[0]["data"].get<std::string>()).value();
      for (const auto& f : abi.functions()) {
        if (!std::equal(f.selector.begin(), f.selector.end(), data.begin())) continue;
        if (f.name == "checkPeerStatus") {
          auto args = chain::abi::decode(f.input_types(), chain::ByteView(data).subspan(4)).value();
          std::lock_guard g(mu);
          auto st = static_cast<std::uint64_t>(statuses[args[0].as_string()]);
          return chain::to_hex0x(chain::abi::encode({chain::abi::Type::uint(8)}, {Value::uint(st)}).value());
        }
        auto addr = chain::address_from_text_lenient(kManager);
        return chain::to_hex0x(chain::abi::encode({chain::abi::Type::address()}, {Value::address(addr)}).value());
      }
      return {{"__error", "execution reverted"}};
    });
    rpc.on("eth_getTransactionCount", [this](const json::Json&) { return json::Json(fmt::format("0x{:x}", sent.load())); });
    rpc.on("eth_gasPrice", [](const json::Json&) { return json::Json("0x3b9aca00"); });
    rpc.on("eth_chainId", [](const json::Json&) { return json::Json("0x539"); });
    rpc.on("eth_sendRawTransaction", [this](const json::Json& params) {
      ++sent;
      auto raw = chain::from_hex(params[0].get<std::string>()).value();
      return json::Json(chain::to_hex0x(chain::keccak256(raw)));
    });
    rpc.on("eth_getTransactionReceipt", [this](const json::Json& params) -> json::Json {
      return {{"transactionHash", params[0]}, {"status", revert ? "0x0" : "0x1"}, {"blockNumber", "0x7"},
              {"gasUsed", "0x5208"}, {"logs", json::Json::array()}};
    });
  }

  std::shared_ptr<chain::PeerManager> manager(std::string key) {
    chain::ChainConfig cfg;
    cfg.rpc_url = rpc.url();
    cfg.manage_peers_address = kContract;
    chain::PeerManagerOptions opts;
    opts.receipts.interval = 20ms;
    return chain::PeerManager::NewPeerManager(Context::background(), cfg, std::move(key), opts).value();
  }
};

// The domain registry: fixed answers per function; getDomainAtIndex names the index asked.
struct RegistryFake {
  chain::fakes::FakeRpc rpc;
  std::atomic<int> sent{0};
  static constexpr const char* kRegistry = "0x5b1869D9A4C187F2EAa108f3062412ecf0526b24";

  RegistryFake() {
    rpc.on("eth_call", [](const json::Json& params) -> json::Json {
      auto data = chain::from_hex(params[0]["data"].get<std::string>()).value();
      for (const auto& f : chain::registryContract().functions()) {
        if (data.size() < 4 || !std::equal(f.selector.begin(), f.selector.end(), data.begin())) continue;
        auto args = chain::abi::decode(f.input_types(), chain::ByteView(data).subspan(4)).value();
        Value out = Value::uint(1700000000);
        if (f.name == "owner") out = Value::address(chain::address_from_text_lenient(kManager));
        else if (f.name == "totalDomains" || f.name == "getDomainCount") out = Value::uint(3);
        else if (f.name == "getDomainAtIndex") out = Value::string("name-" + std::to_string(args[0].as_uint().low64()));
        else if (f.name == "isRegistered") out = Value::boolean(args[0].as_string() == "a.tovr");
        else if (f.name == "lookupPeerId") out = Value::string("12D3KooWOwner");
        else if (f.name == "registrarNodes") out = Value::boolean(true);
        else if (f.name == "getAllDomainNames") out = Value::strings({"a.tovr", "b.tovr"});
        return chain::to_hex0x(chain::abi::encode(f.output_types(), {out}).value());
      }
      return {{"__error", "execution reverted"}};
    });
    rpc.on("eth_getTransactionCount", [this](const json::Json&) { return json::Json(fmt::format("0x{:x}", sent.load())); });
    rpc.on("eth_gasPrice", [](const json::Json&) { return json::Json("0x3b9aca00"); });
    rpc.on("eth_chainId", [](const json::Json&) { return json::Json("0x539"); });
    rpc.on("net_version", [](const json::Json&) { return json::Json("1337"); });
    rpc.on("eth_sendRawTransaction", [this](const json::Json& params) {
      ++sent;
      auto raw = chain::from_hex(params[0].get<std::string>()).value();
      return json::Json(chain::to_hex0x(chain::keccak256(raw)));
    });
    rpc.on("eth_getTransactionReceipt", [](const json::Json& params) -> json::Json {
      return {{"transactionHash", params[0]}, {"status", "0x1"}, {"blockNumber", "0x7"}, {"gasUsed", "0x5208"},
              {"logs", json::Json::array()}};
    });
  }

  std::shared_ptr<SystemSettings> settings() const {
    auto s = std::make_shared<SystemSettings>();
    s->natPortMapping = false;
    s->chainRPC = rpc.url();
    s->registryContract = kRegistry;
    return s;
  }
};

p2p::JsonRequest from(const Node& sender, Result<std::string> text) {
  p2p::JsonRequest r;
  r.peer = sender.host->id();
  r.protocol = "test";
  r.message = std::move(text);
  return r;
}

class Moderation : public testing::NodeFixture {
 protected:
  void SetUp() override {
    auto adminDir = tempDir("admin");
    admin = build(adminDir).value();
    auto settings = localSettings();
    settings->adminPeerID = admin->PeerID();
    bootnode = build(tempDir("boot"), true, {}, settings).value();
    bootnode->peerManager = contract.manager(kKey);
    bystander = build(tempDir("c")).value();
  }

  ContractFake contract;
  std::shared_ptr<Node> admin, bootnode, bystander;
};

TEST_F(Moderation, BanRequestRefusalsAndTheBanItself) {
  const std::string target = bystander->PeerID();
  struct Case {
    const char* name;
    Node* sender;
    Result<std::string> body;
    bool revert;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not an administrator", bystander.get(), std::string(R"({"action":"ban","peer_id":")") + target + "\"}", false,
       R"({"success":false,"error":"admin access required"})"},
      {"capital action", admin.get(), std::string(R"({"action":"Ban","peer_id":"x"})"), false,
       R"({"success":false,"error":"unknown action: Ban"})"},
      {"not JSON", admin.get(), std::string("[1,"), false, R"({"success":false,"error":"invalid request format"})"},
      {"wrong field type", admin.get(), std::string(R"({"action":1})"), false,
       R"({"success":false,"error":"invalid request format"})"},
      {"stream ended", admin.get(), Result<std::string>(fail("EOF")), false,
       R"({"success":false,"error":"invalid request format"})"},
      {"wallet not node manager", admin.get(), std::string(R"({"action":"ban","peer_id":")") + target + "\"}", true,
       R"({"success":false,"error":"failed to add peer to blacklist: transaction failed - check if wallet is nodeManager"})"},
  };
  {
    std::unique_lock lock(bootnode->peerRegistryMu);
    bootnode->peerRegistry[target] = {"/ip4/127.0.0.1/tcp/1"};
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    contract.revert = c.revert;
    auto answer = bootnode->handleAdminBanRequest(from(*c.sender, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer + "\n");
  }
  EXPECT_EQ(contract.sent.load(), 1);  // only the reverted write reached the chain
  {
    std::shared_lock lock(bootnode->peerRegistryMu);
    EXPECT_TRUE(bootnode->peerRegistry.contains(target));  // a failed write changes nothing
  }

  contract.revert = false;
  auto ok = bootnode->handleAdminBanRequest(from(*admin, std::string(R"({"action":"ban","peer_id":")") + target + "\"}"));
  EXPECT_EQ(ok.value_or(""), "{\"success\":true}\n");
  {
    std::shared_lock lock(bootnode->peerRegistryMu);
    EXPECT_FALSE(bootnode->peerRegistry.contains(target));
  }
  EXPECT_EQ(bootnode->peerManager->CheckPeerStatus(Context::background(), target).value(), 1);

  auto unban = bootnode->handleAdminBanRequest(from(*admin, std::string(R"({"action":"unban","peer_id":")") + target + "\"}"));
  EXPECT_EQ(unban.value_or(""), "{\"success\":true}\n");
  EXPECT_EQ(bootnode->peerManager->CheckPeerStatus(Context::background(), target).value(), 0);

  bootnode->peerManager.reset();
  auto none = bootnode->handleAdminBanRequest(from(*admin, std::string(R"({"action":"unban","peer_id":"x"})")));
  EXPECT_EQ(none.value_or(""), "{\"success\":false,\"error\":\"peer manager not initialized\"}\n");
}

TEST_F(Moderation, BanNoticeCountsOnlyFromAKnownBootnode) {
  auto member = build(tempDir("t"), false, {bootnode->Addrs().at(0)}).value();
  const std::string banned = R"({"message":"You have been banned from the network by an administrator.","type":"banned"})";
  struct Case {
    const char* name;
    Node* sender;
    std::string body;
    bool flagAfter;
  };
  const std::vector<Case> cases = {
      {"ordinary peer", bystander.get(), banned, false},
      {"other type", bootnode.get(), R"({"message":"m","type":"warned"})", false},
      {"not JSON", bootnode.get(), "banned", false},
      {"bootnode", bootnode.get(), banned, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(member->handleBanNotification(from(*c.sender, c.body)).has_value());
    EXPECT_EQ(member->IsSelfBanned(), c.flagAfter);
  }
}

TEST_F(Moderation, OwnCheckFollowsTheContractAndKeepsTheFlagWhenItFails) {
  admin->peerManager = contract.manager("");
  {
    std::lock_guard g(contract.mu);
    contract.statuses[admin->PeerID()] = 1;
  }
  EXPECT_TRUE(admin->CheckSelfBanStatus(Context::background().with_timeout(5s)).value());
  EXPECT_TRUE(admin->IsSelfBanned());
  {
    std::lock_guard g(contract.mu);
    contract.statuses[admin->PeerID()] = 2;  // not exactly 1: not banned
  }
  EXPECT_FALSE(admin->CheckSelfBanStatus(Context::background().with_timeout(5s)).value());
  EXPECT_FALSE(admin->IsSelfBanned());

  {
    std::unique_lock lock(admin->isBannedMu);
    admin->isBanned = true;
  }
  admin->peerManager.reset();  // the temporary manager reaches the unreachable endpoint
  EXPECT_FALSE(admin->CheckSelfBanStatus(Context::background().with_timeout(5s)));
  EXPECT_TRUE(admin->IsSelfBanned());
}

TEST_F(Moderation, ConsolePeerManagementFunctions) {
  admin->peerManager = contract.manager("");
  const std::string lower = "0x90f8bf6a479f320ead074411a4b0e7944ea8c9c1";
  EXPECT_EQ(admin->CallContractRead("owner", nullptr, "managePeers").value(), lower);
  EXPECT_EQ(admin->CallContractRead("nodeManager", nullptr, "managePeers").value(), lower);
  EXPECT_EQ(admin->CallContractRead("getNodeManager", nullptr, "managePeers").value(), lower);

  // The console asks the chain even when the cache holds the peer.
  EXPECT_EQ(admin->peerManager->CheckPeerStatus(Context::background(), "P").value(), 0);
  {
    std::lock_guard g(contract.mu);
    contract.statuses["P"] = 1;
  }
  auto st = admin->CallContractRead("checkPeerStatus", json::Json::array({"P"}), "managePeers").value();
  EXPECT_EQ(st, (json::Json{{"peerId", "P"}, {"status", 1}, {"statusText", "banned"}}));

  struct Case {
    const char* function;
    json::Json args;
    bool write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"checkPeerStatus", nullptr, false, "checkPeerStatus requires 1 argument (peerId)"},
      {"checkPeerStatus", json::Json::array({7}), false, "peerId must be a string"},
      {"blacklist", nullptr, false, "unknown ManagePeers function: blacklist"},
      {"addToBlacklist", json::Json::array(), true, "addToBlacklist requires 1 argument (peerId)"},
      {"removeFromBlacklist", json::Json::array({true}), true, "peerId must be a string"},
      {"setNodeManager", nullptr, true, "setNodeManager requires 1 argument (nodeManager)"},
      {"setNodeManager", json::Json::array({1}), true, "nodeManager must be a string"},
      {"addToBlacklist", json::Json::array({"P"}), true, "private key not configured - cannot sign transactions"},
      {"transfer", nullptr, true, "unknown ManagePeers function: transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    auto r = c.write ? admin->CallContractWrite(c.function, c.args, "managePeers")
                     : admin->CallContractRead(c.function, c.args, "managePeers");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }

  admin->peerManager = contract.manager(kKey);
  auto w = admin->CallContractWrite("addToBlacklist", json::Json::array({"P"}), "managePeers").value();
  EXPECT_EQ(w, (json::Json{{"success", true}, {"status", "Transaction submitted"}, {"peerId", "P"}, {"action", "banned"}}));
  admin->peerManager.reset();
  EXPECT_EQ(admin->CallContractRead("owner", nullptr, "managePeers").error().message(), "peer manager not initialized");
}

TEST_F(Moderation, ContractWriteHandlerRefusals) {
  struct Case {
    const char* name;
    Node* sender;
    Result<std::string> body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not an administrator", bystander.get(), std::string(R"({"args":["a.tovr"],"function":"removeDomain"})"),
       R"({"error":"admin access required","success":false})"},
      {"too long", admin.get(), Result<std::string>(fail("json message exceeds 1048576 bytes")),
       R"({"error":"failed to read request","success":false})"},
      {"not JSON", admin.get(), std::string("{"), R"({"error":"invalid request format","success":false})"},
      {"no function", admin.get(), std::string(R"({"args":null})"), R"({"error":"missing function name","success":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = bootnode->handleAdminContractWrite(from(*c.sender, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::parse(*answer).value(), json::parse(c.answer).value());
  }
}

TEST_F(Moderation, ConsoleRegistryReads) {
  RegistryFake registry;
  EXPECT_EQ(admin->CallContractRead("owner", nullptr, "domains").error().message(), "domain registry not initialized");
  admin->domainRegistry =
      NewDomainRegistry(Context::background(), *registry.settings(), tempDir("reg").string(), false, "", nullptr).value();
  using J = json::Json;
  struct Case {
    const char* function;
    J args;
    Result<J> answer;
  };
  const std::vector<Case> cases = {
      {"owner", nullptr, J(kManager)},  // checksummed
      {"totalDomains", nullptr, J(3)},
      {"getDomainCount", nullptr, J(3)},
      {"getDomainAtIndex", J::array({2.9}), J("name-2")},
      {"getDomainAtIndex", J::array({0}), J("name-0")},
      {"getDomainAtIndex", J::array({"2"}), fail("index must be a number")},
      {"getDomainAtIndex", J::array({-1}), fail("index must be a number")},
      {"getDomainAtIndex", J::array({1e30}), fail("index must be a number")},
      {"getDomainAtIndex", J::array(), fail("getDomainAtIndex requires 1 argument (index)")},
      {"isRegistered", J::array({"a.tovr"}), J(true)},
      {"isRegistered", J::array({5}), fail("domain must be a string")},
      {"registeredAt", nullptr, fail("registeredAt requires 1 argument (domain)")},
      {"lookupPeerId", J::array({"a.tovr"}), J("12D3KooWOwner")},
      {"getDomainInfo", J::array({"a.tovr", "ignored"}),
       J{{"registered", true}, {"domain", "a.tovr"}, {"peerId", "12D3KooWOwner"}, {"registeredAt", 1700000000}}},
      {"getDomainInfo", J::array({"b.tovr"}), J{{"registered", false}}},
      {"registrarNodes", J::array({kManager}), J(true)},
      {"registrarNodes", J::array({1}), fail("address must be a string")},
      {"getAllDomainNames", nullptr, J::array({"a.tovr", "b.tovr"})},
      {"setOwner", nullptr, fail("unknown function: setOwner")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.args.dump());
    auto r = admin->CallContractRead(c.function, c.args, "domains");
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << (r ? r->dump() : r.error().message());
    if (r) {
      EXPECT_EQ(*r, *c.answer);
    }
    else EXPECT_EQ(r.error().message(), c.answer.error().message());
  }
}

TEST_F(Moderation, RegistryWritesForwardedThroughTheFirstBootnode) {
  RegistryFake registry;
  bootnode->blockchain =
      NewBlockchainSyncer(Context::background(), *registry.settings(), tempDir("w").string(), true, kKey).value();
  auto member = build(tempDir("m"), false, {bootnode->Addrs().at(0)}).value();
  auto plain = build(tempDir("p"), false, {bootnode->Addrs().at(0)}).value();
  {
    std::unique_lock lock(bootnode->subAdminsMu);
    bootnode->subAdmins[member->PeerID()] = true;
  }
  auto removed = member->CallContractWrite("removeDomain", json::Json::array({"a.tovr"}), "domains");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (json::Json{{"domain", "a.tovr"}, {"status", "Transaction submitted"}, {"success", true}}));
  EXPECT_EQ(registry.sent.load(), 1);

  struct Case {
    const char* name;
    Node* caller;
    const char* function;
    json::Json args;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"not an administrator", plain.get(), "removeDomain", json::Json::array({"a.tovr"}),
       "bootnode error: admin access required"},
      {"bootnode's argument rule", member.get(), "registerDomain", json::Json::array({"a.tovr"}),
       "bootnode error: registerDomain requires 2 arguments (domain, peerId)"},
      {"unknown function", member.get(), "transfer", nullptr, "bootnode error: unknown function: transfer"},
      {"in place on the bootnode", bootnode.get(), "setRegistrarNode", json::Json::array({kManager, "yes"}),
       "address must be string, allowed must be bool"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = c.caller->CallContractWrite(c.function, c.args, "domains");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(registry.sent.load(), 1);  // no refused write was signed
  // The bootnode answers its own caller without "success".
  auto own = bootnode->CallContractWrite("setRegistrarNode", json::Json::array({kManager, true}), "domains");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, (json::Json{{"address", kManager}, {"allowed", true}, {"status", "Transaction submitted"}}));
}

TEST_F(Moderation, BanGossipCountsOnlyWhenABootnodeSignedIt) {
  auto member = build(tempDir("t"), false, {bootnode->Addrs().at(0)}).value();
  auto forger = build(tempDir("x"), false, {bootnode->Addrs().at(0)}).value();
  member->peerManager = contract.manager("");
  ASSERT_TRUE(member->banTopic && forger->banTopic && bootnode->banTopic);
  auto inTopic = [&](const Node& n) {
    for (const auto& p : bootnode->banTopic->peers())
      if (p == n.host->id()) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(inTopic(*member) && inTopic(*forger)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(inTopic(*member) && inTopic(*forger));

  // The member caches two statuses; a counted message naming a peer drops its entry, so the
  // next read asks the contract again.
  auto asksChain = [&](const std::string& peer) {
    contract.rpc.clear_calls();
    (void)member->peerManager->CheckPeerStatus(Context::background(), peer);
    return !contract.rpc.calls().empty();
  };
  ASSERT_TRUE(asksChain("forged-target"));
  ASSERT_TRUE(asksChain("real-target"));
  ASSERT_FALSE(asksChain("real-target"));

  // The forger, an ordinary node, bans the member and another peer; the bootnode then
  // forwards them to the member along with its own ban of a third.
  auto publishFrom = [](Node& n, const std::string& type, const std::string& peer) {
    json::Record msg;
    msg["type"] = type;
    msg["peer_id"] = peer;
    msg["timestamp"] = 1;
    ASSERT_TRUE(n.banTopic->publish(Context::background().with_timeout(5s), json::write(msg)));
  };
  publishFrom(*forger, "ban", member->PeerID());
  publishFrom(*forger, "ban", "forged-target");
  bootnode->broadcastBanGossip("real-target", true);
  bool counted = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !counted && std::chrono::steady_clock::now() < until;) {
    counted = asksChain("real-target");
    if (!counted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(counted) << "the bootnode's gossip was not counted";
  EXPECT_FALSE(member->IsSelfBanned());
  EXPECT_FALSE(asksChain("forged-target"));

  // The bootnode's own word about the member moves its flag both ways.
  bootnode->broadcastBanGossip(member->PeerID(), true);
  for (auto until = std::chrono::steady_clock::now() + 10s; !member->IsSelfBanned() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(member->IsSelfBanned());
  bootnode->broadcastBanGossip(member->PeerID(), false);
  for (auto until = std::chrono::steady_clock::now() + 10s; member->IsSelfBanned() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(member->IsSelfBanned());
}

// A banned peer that owns a name and redials at once finds the bootnode still in the
// offline grace of its last disconnection; the ban check must not wait for it.
TEST_F(Moderation, ARedialDuringTheOfflineGraceIsTurnedAwayAtOnce) {
  auto member = build(tempDir("t"), false, {bootnode->Addrs().at(0)}).value();
  const std::string id = member->PeerID();
  {
    std::unique_lock lock(bootnode->domainMu);
    bootnode->domains["member.tovr"] = id;  // so its disconnection waits out the grace
  }
  auto connected = [&] { return bootnode->host->connectedness(member->host->id()) == p2p::Connectedness::Connected; };
  auto waitFor = [](auto cond, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  };
  ASSERT_TRUE(waitFor(connected, 10s));
  {
    std::lock_guard g(contract.mu);
    contract.statuses[id] = 1;
  }
  bootnode->peerManager->InvalidatePeerCache(id);
  (void)bootnode->host->close_peer(member->host->id());
  ASSERT_TRUE(waitFor([&] { return !connected(); }, 5s));
  auto addr = p2p::Multiaddr::parse(bootnode->Addrs().at(0)).value();
  ASSERT_TRUE(member->host->connect(Context::background().with_timeout(5s), bootnode->host->id(), {addr.without_peer()}));
  const auto redialed = std::chrono::steady_clock::now();
  // The grace lasts 3 s; the check closes the connection long before.
  EXPECT_TRUE(waitFor([&] { return !connected(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - redialed, 2s);
  // A registration read just before the refusal may land after it; the disconnection's
  // grace then removes it, so the registry does not keep the banned peer.
  EXPECT_TRUE(waitFor(
      [&] {
        std::shared_lock lock(bootnode->peerRegistryMu);
        return !bootnode->peerRegistry.contains(id);
      },
      5s));
}

}  // namespace
}  // namespace quorvane::node
