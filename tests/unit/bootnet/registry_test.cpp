// The peer registry on a bootnode, the ordinary node's registration and fetch, and the
// new-peer gossip a registration sets off.
#include <gtest/gtest.h>

#include <mutex>

#include "node/bootnet/wire.h"
#include "node/names/domain_registry.h"
#include "test_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

// One request, one reply, as any peer would send them.
json::Json exchange(Node& from, const Node& to, const std::string& request) {
  auto ctx = Context::background().with_timeout(10s);
  auto s = from.host->new_stream(ctx, to.host->id(), {proto::kPeerRegistry});
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return nullptr;
  EXPECT_TRUE(s->write(ctx, request));
  EXPECT_TRUE(s->close_write());
  auto reply = p2p::read_json(ctx, *s);
  EXPECT_TRUE(reply) << reply.error().message();
  return reply ? *reply : json::Json();
}

// Records what arrives on a protocol.
struct Inbox {
  std::mutex mu;
  std::vector<json::Json> messages;
  void serveOn(Node& n, const char* protocol) {
    ASSERT_TRUE(n.host->set_stream_handler(protocol, [this](p2p::Stream s) {
      auto v = p2p::read_json(Context::background().with_timeout(10s), s);
      std::lock_guard lock(mu);
      if (v) messages.push_back(*v);
    }));
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return messages.size();
  }
  json::Json at(std::size_t i) {
    std::lock_guard lock(mu);
    return messages.at(i);
  }
};

struct RegistryFixture {
  std::shared_ptr<Node> boot = makeNode("reg-boot", true);
  RegistryFixture() { serve(boot, proto::kPeerRegistry, &Node::handlePeerRegistry); }
  std::shared_ptr<Node> ordinary(const std::string& name) {
    auto n = makeNode(name);
    trustBootnode(*n, *boot);
    serve(n, proto::kPeerGossip, &Node::handlePeerGossip);
    serve(n, proto::kPeersGossip, &Node::handlePeersGossip);
    connectNodes(*n, *boot);
    return n;
  }
  ~RegistryFixture() { retire(boot); }
};

TEST(PeerRegistry, RegisterAndListByTheAuthenticatedSender) {
  RegistryFixture f;
  auto a = makeNode("reg-a"), b = makeNode("reg-b");
  connectNodes(*a, *f.boot);
  connectNodes(*b, *f.boot);

  // The "peer" field claims someone else: the registry files it under the real sender.
  auto reply = exchange(*a, *f.boot,
                        R"({"op":"register","peer":")" + b->PeerID() + R"(","addrs":["/ip4/10.0.0.1/tcp/1/p2p/x"]})");
  EXPECT_EQ(reply, (json::Json{{"success", true}, {"peers", nullptr}}));
  reply = exchange(*b, *f.boot, R"({"op":"register","peer":")" + b->PeerID() + R"(","addrs":[]})");
  EXPECT_EQ(reply["success"], true);
  {
    std::shared_lock lock(f.boot->peerRegistryMu);
    EXPECT_EQ(f.boot->peerRegistry[a->PeerID()], std::vector<std::string>{"/ip4/10.0.0.1/tcp/1/p2p/x"});
    EXPECT_TRUE(f.boot->peerRegistry.at(b->PeerID()).empty());
  }

  reply = exchange(*a, *f.boot, R"({"op":"list","peer":")" + a->PeerID() + R"("})");
  EXPECT_EQ(reply, (json::Json{{"success", true},
                               {"peers", json::Json::array({{{"addrs", json::Json::array()}, {"peer", b->PeerID()}}})}}));

  // Unknown ops succeed and change nothing; undecodable requests say why.
  EXPECT_EQ(exchange(*a, *f.boot, R"({"op":"ping"})"), (json::Json{{"success", true}, {"peers", nullptr}}));
  for (const char* bad : {"{\"op\": 5}", "{\"op\":\"register\",\"addrs\":\"x\"}", "[1,2]", "{\"op\""}) {
    reply = exchange(*a, *f.boot, bad);
    EXPECT_EQ(reply["success"], false) << bad;
    EXPECT_TRUE(reply["error"].is_string()) << bad;
    EXPECT_FALSE(reply.contains("peers")) << bad;
  }
  {
    std::shared_lock lock(f.boot->peerRegistryMu);
    EXPECT_EQ(f.boot->peerRegistry.size(), 2u);
  }
  retire(a);
  retire(b);
}

TEST(PeerRegistry, StoresANameOnlyWhenTheRegistryAttributesItToTheSender) {
  RegistryFixture f;
  auto a = makeNode("name-a");
  connectNodes(*a, *f.boot);
  f.boot->domainRegistry = std::make_shared<DomainRegistry>(f.boot->dataDir, true, nullptr);
  f.boot->domainRegistry->AddLocalDomain("alice.tovr", a->PeerID(), "", 0);
  f.boot->domainRegistry->AddLocalDomain("mallory.tovr", "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz", "", 0);

  (void)exchange(*a, *f.boot, R"({"op":"register","addrs":["/ip4/10.0.0.2/tcp/1"],"domain":"mallory"})");
  {
    std::shared_lock lock(f.boot->domainMu);
    EXPECT_FALSE(f.boot->domains.contains("mallory"));
    EXPECT_FALSE(f.boot->domains.contains("mallory.tovr"));
  }
  // A bare label is checked with its suffix; the known-peers entry keeps the text as sent.
  (void)exchange(*a, *f.boot, R"({"op":"register","addrs":["/ip4/10.0.0.2/tcp/1"],"domain":"alice"})");
  {
    std::shared_lock lock(f.boot->domainMu);
    EXPECT_EQ(f.boot->domains["alice"], a->PeerID());
  }
  auto saved = json::parse(readText(std::filesystem::path(f.boot->dataDir) / "peers.json")).value();
  EXPECT_EQ(saved[a->PeerID()]["domain"], "alice");
  retire(a);
}

TEST(PeerRegistry, RegistrationIntroducesTheNewcomerBothWays) {
  RegistryFixture f;
  auto a = f.ordinary("intro-a");
  Inbox aNames;
  aNames.serveOn(*a, proto::kDomainGossip);
  {
    std::unique_lock lock(f.boot->domainMu);
    f.boot->domains = {{"alice.tovr", a->PeerID()},      {"pending_x.tovr", a->PeerID()},
                       {"bad", a->PeerID()},             {"hashed.tovr", "hash:abc"},
                       {"unknown_y.tovr", a->PeerID()}};
  }
  ASSERT_TRUE(a->registerWithBootnode(Context::background().with_timeout(10s)));
  ASSERT_TRUE(waitUntil([&] { return aNames.size() == 1; }));
  EXPECT_EQ(aNames.at(0), (json::Json{{"domains", {{"alice.tovr", a->PeerID()}}}}));

  // b registers with a crafted address list: a hears of b, b hears of a.
  auto b = f.ordinary("intro-b");
  Inbox bNames;
  bNames.serveOn(*b, proto::kDomainGossip);
  const std::string bAddr = fullAddr(*b);
  (void)exchange(*b, *f.boot, R"({"op":"register","addrs":[")" + bAddr + R"("]})");
  ASSERT_TRUE(waitUntil([&] {
    std::shared_lock lock(a->knownPeersMu);
    return a->knownPeers.contains(b->PeerID());
  }));
  {
    std::shared_lock lock(a->knownPeersMu);
    EXPECT_EQ(a->knownPeers[b->PeerID()], std::vector<std::string>{bAddr});
  }
  // The announced peer is dialled at its announced address.
  ASSERT_TRUE(waitUntil([&] {
    std::shared_lock lock(a->connectedPeersMu);
    return a->connectedPeers.contains(b->PeerID());
  }));
  EXPECT_EQ(a->host->connectedness(b->host->id()), p2p::Connectedness::Connected);
  ASSERT_TRUE(waitUntil([&] {
    std::shared_lock lock(b->knownPeersMu);
    return b->knownPeers.contains(a->PeerID());
  }));
  EXPECT_TRUE(waitUntil([&] { return bNames.size() == 1; }));

  // The fetch lists every other registered peer and records it.
  auto fetched = b->fetchPeersFromBootnode(Context::background().with_timeout(10s));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, std::vector<std::string>{a->PeerID()});
  retire(a);
  retire(b);
}

TEST(PeerRegistry, ClientErrors) {
  auto lonely = makeNode("client-lonely");
  auto st = lonely->registerWithBootnode(Context::background().with_timeout(2s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no bootnode available: no bootnodes available");

  // A "bootnode" that answers without "success".
  auto fake = makeNode("client-fake", true);
  ASSERT_TRUE(fake->host->set_stream_handler(proto::kPeerRegistry, [](p2p::Stream s) {
    auto ctx = Context::background().with_timeout(5s);
    (void)p2p::read_json(ctx, s);
    (void)s.write(ctx, std::string_view("{\"error\":\"\"}\n"));
  }));
  trustBootnode(*lonely, *fake);
  connectNodes(*lonely, *fake);
  st = lonely->registerWithBootnode(Context::background().with_timeout(5s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "registration failed: ");
  auto peers = lonely->fetchPeersFromBootnode(Context::background().with_timeout(5s));
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().message(), "list request failed");

  // Bootnodes neither register nor fetch.
  EXPECT_TRUE(fake->registerWithBootnode(Context::background()));
  EXPECT_TRUE(fake->fetchPeersFromBootnode(Context::background()).value().empty());
  retire(lonely);
  retire(fake);
}

TEST(NewPeerGossip, RefusedFromPeersOutsideTheBootstrapList) {
  auto n = makeNode("np-recv"), boot = makeNode("np-boot", true), other = makeNode("np-other");
  trustBootnode(*n, *boot);
  serve(n, proto::kPeerGossip, &Node::handlePeerGossip);
  serve(n, proto::kPeersGossip, &Node::handlePeersGossip);
  connectNodes(*other, *n);
  const std::string x = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  ::testing::internal::CaptureStdout();
  sendRaw(*other, *n, proto::kPeerGossip, R"({"peer_id":")" + x + R"(","addrs":["/ip4/10.1.1.1/tcp/1"]})" "\n");
  sendRaw(*other, *n, proto::kPeersGossip, R"({"peers":[{"peer_id":")" + x + R"(","addrs":[]}]})" "\n");
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PEER GOSSIP] REJECTED - sender " + other->PeerID().substr(0, 16) + "... is not a bootnode"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[PEERS GOSSIP] REJECTED - sender"), std::string::npos) << out;
  EXPECT_TRUE(n->knownPeers.empty());
  EXPECT_FALSE(file::exists(std::filesystem::path(n->dataDir) / "peers.json"));

  // From the bootnode: a malformed list is logged, a well-formed one stored.
  connectNodes(*boot, *n);
  ::testing::internal::CaptureStdout();
  sendRaw(*boot, *n, proto::kPeersGossip, R"({"peers":{"x":1}})" "\n");
  sendRaw(*boot, *n, proto::kPeersGossip, R"({"peers":null})" "\n");
  sendRaw(*boot, *n, proto::kPeersGossip, R"({"peers":[{"peer_id":")" + x + R"(","addrs":["/a"]}]})" "\n");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PEERS GOSSIP] Failed to decode: "), std::string::npos) << out;
  EXPECT_NE(out.find("[PEERS GOSSIP] Received 0 peers from bootnode"), std::string::npos) << out;
  std::shared_lock lock(n->knownPeersMu);
  EXPECT_EQ(n->knownPeers[x], std::vector<std::string>{"/a"});
  retire(n);
  retire(boot);
  retire(other);
}

}  // namespace
}  // namespace quorvane::node
