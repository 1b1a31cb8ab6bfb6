// The node side of the name system on bare node records: the gossip receiver, the
// domain service of a bootnode without a contract writer, the push's one name per peer,
// and the start-up check of a saved own name against a scripted contract.
#include <gtest/gtest.h>

#include "../bootnet/test_nodes.h"
#include "chain/domain_names.h"
#include "chain/keccak.h"
#include "fake_chain.h"
#include "node/base/bootnode_activity.h"
#include "node/core/construction.h"
#include "util/task_group.h"
#include "node/names/domain_registry.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void withRegistry(const std::shared_ptr<Node>& n) {
  std::weak_ptr<Node> weak = n;
  n->domainRegistry = std::make_shared<DomainRegistry>(
      n->dataDir, n->isBootnode, [weak](const std::string& name, std::shared_ptr<const DomainRecord> rec, bool added) {
        if (auto node = weak.lock()) applyDomainChange(*node, name, rec, added);
      });
}

p2p::JsonRequest request(const Node& from, std::string text) {
  p2p::JsonRequest r;
  r.peer = from.host->id();
  r.protocol = "test";
  r.message = std::move(text);
  return r;
}

std::map<std::string, std::string> legacy(const Node& n) {
  std::shared_lock lock(n.domainMu);
  return {n.domains.begin(), n.domains.end()};
}

std::map<std::string, std::string> mirror(const Node& n) {
  std::map<std::string, std::string> out;
  for (const auto& [name, r] : n.domainRegistry->GetAllDomains()) out[name] = r.PeerID;
  return out;
}

TEST(DomainGossipReceiver, ReconcilesBothCopies) {
  auto n = makeNode("gossip-recv");
  auto boot = makeNode("gossip-boot", true);
  auto stranger = makeNode("gossip-stranger");
  trustBootnode(*n, *boot);
  withRegistry(n);
  const std::string self = n->PeerID();
  const std::string other = boot->PeerID();
  {
    std::unique_lock lock(n->domainMu);
    n->myDomain = "me.tovr";
    n->domains["me.tovr"] = self;
    n->domains["pending_00aa"] = "x";
  }
  n->domainRegistry->AddLocalDomain("me", self, "", 0);
  n->domainRegistry->AddLocalDomain("stale", "P", "", 0);
  auto push = [&](const Node& from, const std::string& payload) { (void)n->handleDomainGossip(request(from, payload)); };

  // A sender outside the start-up bootnodes changes nothing.
  push(*stranger, R"({"domains":{"evil.tovr":"E"}})");
  EXPECT_FALSE(legacy(*n).contains("evil.tovr"));

  // The own name stays ours; malformed, placeholder and unresolved entries are skipped.
  push(*boot, R"({"domains":{"me.tovr":")" + other + R"(","bob.tovr":"B","a.b.tovr":"B","pending_1":"B",)"
                  R"("carl.tovr":"hash:00"},"evm_addresses":{"B":"0xb","C":""}})");
  EXPECT_EQ(legacy(*n), (std::map<std::string, std::string>{{"bob.tovr", "B"}, {"me.tovr", self}, {"pending_00aa", "x"}}));
  EXPECT_EQ(mirror(*n), (std::map<std::string, std::string>{{"bob.tovr", "B"}, {"me.tovr", self}}));
  {
    std::shared_lock lock(n->knownPeersMu);
    EXPECT_EQ(n->peerWallets.at("B"), "0xb");
    EXPECT_FALSE(n->peerWallets.contains("C"));
  }

  // An empty list removes nothing, still re-asserts the own name and stores wallets.
  push(*boot, R"({"domains":{},"evm_addresses":{"B":"0xbb"}})");
  EXPECT_TRUE(legacy(*n).contains("bob.tovr"));
  {
    std::shared_lock lock(n->knownPeersMu);
    EXPECT_EQ(n->peerWallets.at("B"), "0xbb");
  }

  // A released name: entries mapping to this node are skipped in both copies.
  {
    std::unique_lock lock(n->domainMu);
    n->myDomain.clear();
    n->domainDeleted = true;
  }
  n->domainRegistry->RemoveLocalDomain("me");
  push(*boot, R"({"domains":{"me.tovr":")" + self + R"(","bob.tovr":"B"}})");
  EXPECT_EQ(legacy(*n), (std::map<std::string, std::string>{{"bob.tovr", "B"}, {"pending_00aa", "x"}}));
  EXPECT_EQ(mirror(*n), (std::map<std::string, std::string>{{"bob.tovr", "B"}}));

  // A value of the wrong type makes the push undecodable: nothing changes.
  push(*boot, R"({"domains":{"zed.tovr":5}})");
  EXPECT_FALSE(legacy(*n).contains("zed.tovr"));
  EXPECT_EQ(readText(fs::path(n->dataDir) / "domains.json"),
            "{\n  \"bob.tovr\": \"B\",\n  \"pending_00aa\": \"x\"\n}");
}

TEST(DomainPush, KeepsEachPeersNewestName) {
  std::map<std::string, DomainRecord> records = {
      {"old.tovr", {"old.tovr", "", "A", 100}},   {"new.tovr", {"new.tovr", "", "A", 200}},
      {"fresh.tovr", {"fresh.tovr", "", "B", 0}}, {"early.tovr", {"early.tovr", "", "B", 300}},
      {"x.tovr", {"x.tovr", "", "C", 50}},         {"w.tovr", {"w.tovr", "", "C", 50}},
      {"pending_1", {"pending_1", "", "D", 0}},    {"h.tovr", {"h.tovr", "", "hash:ff", 0}},
  };
  EXPECT_EQ(pushedDomainList(records),
            (std::map<std::string, std::string>{{"new.tovr", "A"}, {"fresh.tovr", "B"}, {"w.tovr", "C"}}));
}

struct Service {
  std::shared_ptr<Node> boot = makeNode("svc-boot", true);
  std::shared_ptr<Node> b = makeNode("svc-b");
  std::shared_ptr<Node> c = makeNode("svc-c");
  // The cases read the maps right after each answer, so the bootnode runs no background
  // pushes (its name push would prune the legacy entries a writer-less bootnode makes).
  // Its own group stays open to keep its scope alive.
  std::shared_ptr<TaskGroup> bootTasks = boot->tasks;
  Service() {
    withRegistry(boot);
    boot->tasks = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = "svc-boot-idle"});
    boot->tasks->close();
  }

  std::string ask(const Node& from, const std::string& op, const std::string& domain, const std::string& claimed = "") {
    json::Json req = {{"Op", op}, {"Domain", domain}, {"PeerID", claimed.empty() ? from.PeerID() : claimed},
                      {"EthAddress", ""}};
    return raw(from, req.dump());
  }
  std::string raw(const Node& from, const std::string& text) {
    auto answer = boot->handleDomainStream(request(from, text));
    return answer.value_or("<none>");
  }
};

std::string refusal(const std::string& error) {
  return R"({"Success":false,"PeerID":"","Domains":null,"Error":)" + json::quote(error) + "}\n";
}
const std::string kOk = "{\"Success\":true,\"PeerID\":\"\",\"Domains\":null,\"Error\":\"\"}\n";

TEST(DomainService, RefusalsLeaveTheMapsAlone) {
  Service s;
  ASSERT_EQ(s.ask(*s.b, "register", "bob"), kOk);
  const auto before = legacy(*s.boot);
  const std::string bobOwner = s.b->PeerID();
  ASSERT_TRUE(TryStartDomainRegistration("busy.tovr"));
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  };
  const Case cases[] = {
      {"delete by another peer", s.ask(*s.c, "delete", "bob"), refusal("cannot delete: not owner or not found")},
      {"delete with a forged PeerID", s.ask(*s.c, "delete", "bob.tovr", bobOwner),
       refusal("cannot delete: not owner or not found")},
      {"delete of an unknown name", s.ask(*s.c, "delete", "nobody"), refusal("cannot delete: not found")},
      {"register of a taken name", s.ask(*s.c, "register", "bob"), refusal("domain already registered: bob.tovr")},
      {"dotted label", s.ask(*s.c, "register", "a.b"), refusal("invalid domain format: a.b.tovr")},
      {"empty name", s.ask(*s.c, "register", ""), refusal("invalid domain format: .tovr")},
      {"name in progress", s.ask(*s.c, "register", "busy"),
       refusal("domain busy.tovr registration already in progress on this bootnode")},
      {"admin delete by a non-admin", s.ask(*s.c, "admin-delete", "bob"), refusal("not authorized")},
      {"unknown op", s.ask(*s.c, "transfer", "bob"), refusal("unknown op")},
      {"not JSON", s.raw(*s.c, "hello"),
       "{\"Error\":\"" + json::parse("hello").error().message() + "\",\"Success\":false}\n"},
      {"unread line", s.boot->handleDomainStream([&] {
         auto r = request(*s.c, "");
         r.message = fail("json message exceeds 1048576 bytes");
         return r;
       }()).value_or(""),
       "{\"Error\":\"json message exceeds 1048576 bytes\",\"Success\":false}\n"},
  };
  FinishDomainRegistration("busy.tovr");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, c.want);
  }
  EXPECT_EQ(legacy(*s.boot), before);
  EXPECT_EQ(s.ask(*s.c, "resolve", "bob"), "{\"Success\":true,\"PeerID\":\"" + bobOwner +
                                               "\",\"Domains\":null,\"Error\":\"\"}\n");
}

TEST(DomainService, OneNamePerPeerAfterSuccessOnly) {
  Service s;
  const std::string bob = s.b->PeerID();
  ASSERT_EQ(s.ask(*s.b, "register", "bob"), kOk);
  ASSERT_EQ(s.ask(*s.c, "register", "carl"), kOk);
  // A failed registration keeps the peer's older name.
  EXPECT_EQ(s.ask(*s.b, "register", "carl"), refusal("domain already registered: carl.tovr"));
  EXPECT_EQ(legacy(*s.boot).at("bob.tovr"), bob);
  ASSERT_EQ(s.ask(*s.b, "register", "bob2.tovr"), kOk);
  auto names = legacy(*s.boot);
  EXPECT_FALSE(names.contains("bob.tovr"));
  EXPECT_EQ(names.at("bob2.tovr"), bob);
  ASSERT_EQ(s.ask(*s.b, "delete", "bob2"), kOk);
  EXPECT_FALSE(legacy(*s.boot).contains("bob2.tovr"));
  EXPECT_EQ(s.ask(*s.b, "list", ""), "{\"Success\":true,\"PeerID\":\"\",\"Domains\":{},\"Error\":\"\"}\n");
}

TEST(SavedDomainCheck, ClearsOnlyWhatTheContractDenies) {
  struct Case {
    const char* name;
    std::optional<std::string> onChain;  // nullopt: the name is absent; "self": this node
    bool reachable;
    bool kept;
  };
  const Case cases[] = {
      {"ours", "self", true, true},
      {"absent", std::nullopt, true, false},
      {"another owner", "12D3KooWOTHER", true, false},
      {"chain unreachable", "self", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane::testing::FakeChain chain;
    auto n = makeNode(std::string("saved-") + c.name);
    const std::string self = n->PeerID();
    if (c.onChain) chain.set("alice.tovr", *c.onChain == "self" ? self : *c.onChain);
    DomainRegistry::Options o;
    o.dataDir = n->dataDir;
    o.client = chain::RpcClient::dial(c.reachable ? chain.url() : "http://127.0.0.1:1").value();
    o.contract = chain::address_from_text_lenient(quorvane::testing::kRegistryAddress);
    std::weak_ptr<Node> weak = n;
    o.onDomainChange = [weak](const std::string& name, std::shared_ptr<const DomainRecord> rec, bool added) {
      if (auto node = weak.lock()) applyDomainChange(*node, name, rec, added);
    };
    n->domainRegistry = std::make_shared<DomainRegistry>(Context::background(), std::move(o));
    {
      std::unique_lock lock(n->domainMu);
      n->myDomain = "alice.tovr";
      n->domains["alice.tovr"] = self;
    }
    ASSERT_TRUE(chain::saveMyDomainToDisk(n->dataDir, "alice.tovr", self));
    n->domainRegistry->AddLocalDomain("alice.tovr", self, "", 0);  // the start-up pre-seed

    checkSavedDomain(*n, "alice.tovr");
    EXPECT_EQ(n->MyDomain(), c.kept ? "alice.tovr" : "");
    EXPECT_EQ(fs::exists(fs::path(n->dataDir) / "mydomain.json"), c.kept);
    EXPECT_EQ(fs::exists(fs::path(n->dataDir) / "domain_deleted"), !c.kept);
    EXPECT_EQ(legacy(*n).contains("alice.tovr"), c.kept);
    EXPECT_EQ(n->ResolveDomain("alice").has_value(), c.kept);
    retire(n);
  }
}

}  // namespace
}  // namespace quorvane::node
