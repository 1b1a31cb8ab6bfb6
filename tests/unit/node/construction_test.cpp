#include "node/core/construction.h"

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "chain/wallet.h"
#include "node/core/startup.h"
#include "node/names/domain_registry.h"
#include "node_fixture.h"
#include "p2p/host.h"
#include "test_ids.h"
#include "util/file.h"
#include "util/json.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::NodeFixture;
using testing::peerOfSeed;

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

std::vector<p2p::Multiaddr> addrs(std::initializer_list<const char*> list) {
  std::vector<p2p::Multiaddr> out;
  for (const char* a : list) out.push_back(*p2p::Multiaddr::parse(a));
  return out;
}

TEST(AddressFactory, DropsLoopbackAndAddsThePublicAddressOnce) {
  auto factory = makeAddressFactory("203.0.113.7", 54545);
  auto in = addrs({"/ip4/127.0.0.1/tcp/54545", "/ip4/192.168.1.5/tcp/54545", "/ip6/::1/tcp/54545",
                   "/ip4/127.8.9.1/tcp/54545"});
  auto once = factory(in);
  EXPECT_EQ(texts(once), (std::vector<std::string>{"/ip4/192.168.1.5/tcp/54545", "/ip6/::1/tcp/54545",
                                                   "/ip4/203.0.113.7/tcp/54545"}));
  // Fed its own answer (the host announcing again), it adds nothing.
  EXPECT_EQ(texts(factory(once)), texts(once));
}

TEST(AddressFactory, NoPublicAddressWithoutIPv4OrPort) {
  struct Case {
    std::string ip;
    std::int64_t port;
  };
  for (const Case& c : {Case{"203.0.113.7", 0}, Case{"", 54545}, Case{"2001:db8::1", 54545}, Case{"nonsense", 1}}) {
    auto factory = makeAddressFactory(c.ip, c.port);
    EXPECT_EQ(texts(factory(addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/10.0.0.2/tcp/4001"}))),
              std::vector<std::string>{"/ip4/10.0.0.2/tcp/4001"})
        << c.ip << " " << c.port;
  }
  EXPECT_TRUE(makeAddressFactory("", 0)(addrs({"/ip4/127.0.0.1/tcp/1"})).empty());
}

TEST(BootnodePeerIDs, OnlyAddressesWithOneP2PComponent) {
  auto id = peerOfSeed(9).str();
  auto ids = extractBootnodePeerIDs({"/ip4/1.2.3.4/tcp/1/p2p/" + id, "/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/" + id,
                                     "/ip4/1.2.3.4/tcp/1", "/ip4/1.2.3.4/tcp/1/p2p/"});
  EXPECT_EQ(ids, std::vector<std::string>{id});
}

TEST(DomainChange, KeepsOneNamePerPeerAndDropsRemovedNames) {
  Node n;
  DomainRegistry reg("", false, [&](const std::string& name, std::shared_ptr<const DomainRecord> rec, bool added) {
    applyDomainChange(n, name, rec, added);
  });
  auto x = peerOfSeed(1).str(), y = peerOfSeed(2).str();
  {
    std::unique_lock lock(n.domainMu);
    n.domains["legacy.tovr"] = x;
    n.domains["other.tovr"] = y;
  }
  reg.AddLocalDomain("alice", x, "", 0);
  reg.AddLocalDomain("alice2.tovr", x, "", 0);
  {
    std::shared_lock lock(n.domainMu);
    EXPECT_EQ(n.domains, (std::unordered_map<std::string, std::string>{{"alice2.tovr", x}, {"other.tovr", y}}));
  }
  reg.RemoveLocalDomain("alice2");
  reg.RemoveLocalDomain("never-there");
  std::shared_lock lock(n.domainMu);
  EXPECT_EQ(n.domains, (std::unordered_map<std::string, std::string>{{"other.tovr", y}}));
}

class NewTest : public NodeFixture {};

TEST_F(NewTest, SameIdentityAndWalletOnEveryStartAndPrivateFiles) {
  auto base = tempDir("identity");
  auto first = build(base);
  ASSERT_TRUE(first) << first.error().message();
  std::string id = (*first)->PeerID();
  std::string wallet = (*first)->GetWallet().address;
  EXPECT_EQ(id.size(), 52u);
  EXPECT_TRUE(id.starts_with("12D3KooW"));
  EXPECT_TRUE(wallet.starts_with("0x") && wallet.size() == 42) << wallet;
  (void)(*first)->Close();

  auto second = build(base);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->PeerID(), id);
  EXPECT_EQ((*second)->GetWallet().address, wallet);

  EXPECT_EQ(modeOf(base / "data"), 0700u);
  EXPECT_EQ(modeOf(base / "data" / "www"), 0755u);
  EXPECT_EQ(modeOf(base / "data" / "dm"), 0700u);
  EXPECT_EQ(modeOf(base / "data" / "id.json"), 0600u);
  auto text = *file::read_file(base / "data" / "id.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"priv_key\": \"")) << text;
  auto doc = *json::parse(text);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc["priv_key"].get<std::string>().size(), 88u);
}

TEST_F(NewTest, PeersLeavesOutBootnodesAndSelf) {
  auto bootnode = peerOfSeed(11).str(), other = peerOfSeed(12).str();
  auto built = build(tempDir("peers"), false, {"/ip4/127.0.0.1/tcp/1/p2p/" + bootnode});
  ASSERT_TRUE(built) << built.error().message();
  Node& n = **built;
  {
    std::unique_lock lock(n.onlinePeersMu);
    n.onlinePeers = {{bootnode, true}, {n.PeerID(), true}, {other, true}};
  }
  EXPECT_EQ(n.Peers(), std::vector<std::string>{other});
  // Loopback addresses are never announced (a host with only loopback announces none).
  for (const auto& a : n.Addrs()) {
    EXPECT_TRUE(a.ends_with("/p2p/" + n.PeerID())) << a;
    EXPECT_EQ(a.find("/ip4/127."), std::string::npos) << a;
  }
}

TEST_F(NewTest, UnreadableIdentityStopsStartUpAndIsLeftAsItWas) {
  for (std::string bad : {"", "{}", "{\"priv_key\": \"***not base64***\"}", "[1,2]"}) {
    auto base = tempDir("badid");
    fs::create_directories(base / "data");
    ASSERT_TRUE(file::write_file_atomic(base / "data" / "id.json", bad, 0600));
    auto n = build(base);
    EXPECT_FALSE(n) << "accepted id.json: " << bad;
    EXPECT_EQ(*file::read_file(base / "data" / "id.json"), bad);
  }
}

// A stream to `protocol` on `target` from a separate host: opened, or refused at
// negotiation.
bool answers(p2p::Host& dialer, const Node& target, const std::string& protocol) {
  std::optional<std::uint16_t> port;
  for (const auto& a : target.host->listen_addrs())
    if (!port) port = a.tcp_port();
  if (!port) {
    ADD_FAILURE() << "no TCP listen address";
    return false;
  }
  auto addr = *p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", *port));
  auto ctx = Context::background().with_timeout(std::chrono::seconds(5));
  if (auto st = dialer.connect(ctx, target.host->id(), {addr}); !st) {
    ADD_FAILURE() << "dial: " << st.error().message();
    return false;
  }
  auto s = dialer.new_stream(ctx, target.host->id(), {protocol});
  if (!s) return false;
  s->reset();
  return true;
}

// Only built protocols are offered, each by the nodes of its scope: a peer's open of any
// other fails, and identify does not advertise it.
TEST_F(NewTest, BuiltProtocolsAreOfferedByTheirScopeAndNoOthers) {
  auto bootnode = build(tempDir("bnode"), true);
  ASSERT_TRUE(bootnode) << bootnode.error().message();
  auto ordinary = build(tempDir("node"), false);
  ASSERT_TRUE(ordinary) << ordinary.error().message();

  p2p::HostOptions opts;
  opts.identity = *p2p::Ed25519PrivateKey::generate();
  opts.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  opts.nat_port_map = false;
  auto dialer = p2p::Host::create(std::move(opts));
  ASSERT_TRUE(dialer) << dialer.error().message();

  int built = 0;
  for (const auto& p : nodeProtocols()) {
    std::string id(p.id);
    const bool hasHandler = p.method || p.json;
    built += hasHandler;
    EXPECT_EQ(answers(**dialer, **bootnode, id), hasHandler) << "bootnode " << id;
    EXPECT_EQ(answers(**dialer, **ordinary, id), hasHandler && p.scope == ProtocolScope::EveryNode) << id;
  }
  EXPECT_GT(built, 0);
  auto advertised = (*dialer)->peer_protocols((*ordinary)->host->id());
  for (const auto& p : nodeProtocols()) {
    const bool offered = std::find(advertised.begin(), advertised.end(), std::string(p.id)) != advertised.end();
    EXPECT_EQ(offered, (p.method || p.json) && p.scope == ProtocolScope::EveryNode) << "identify of " << p.id;
  }
  (*dialer)->close();
}

// A TCP port that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(NewTest, SilentBootnodeAndStalledEchoServiceDoNotHoldStartUp) {
  SilentServer bootnode, echo;
  auto settings = localSettings();
  settings->ipEchoServices = {fmt::format("http://127.0.0.1:{}", echo.port())};
  auto fakeId = peerOfSeed(7).str();
  auto start = std::chrono::steady_clock::now();
  auto n = build(tempDir("stall"), false, {fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", bootnode.port(), fakeId)},
                 settings);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ((*n)->BootnodePeerIDs, std::vector<std::string>{fakeId});
  std::shared_lock lock((*n)->bootnodeReachableMu);
  EXPECT_FALSE((*n)->bootnodeReachable);
}

// A libp2p peer that takes every registry stream and never answers.
TEST_F(NewTest, BootnodeThatNeverAnswersTheRegistryDoesNotHoldStartUp) {
  p2p::HostOptions opts;
  opts.identity = *p2p::Ed25519PrivateKey::generate();
  opts.listen_addrs = {*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  opts.nat_port_map = false;
  auto mute = p2p::Host::create(std::move(opts));
  ASSERT_TRUE(mute) << mute.error().message();
  std::atomic<bool> release{false};
  std::atomic<int> taken{0};
  ASSERT_TRUE((*mute)->set_stream_handler("/quorvane/peerreg/1.0.0", [&](p2p::Stream s) {
    ++taken;
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  std::optional<std::uint16_t> port;
  for (const auto& a : (*mute)->listen_addrs())
    if (!port) port = a.tcp_port();
  ASSERT_TRUE(port);
  auto bootstrap = fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", *port, (*mute)->id().str());

  auto start = std::chrono::steady_clock::now();
  auto n = build(tempDir("mute"), false, {bootstrap});
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GE(taken.load(), 1);
  EXPECT_LT(took, std::chrono::seconds(15));
  {
    std::shared_lock lock((*n)->bootnodeReachableMu);
    EXPECT_TRUE((*n)->bootnodeReachable);  // connected, though registration failed
  }
  (void)(*n)->Close();
  (*mute)->close();
}

}  // namespace
}  // namespace quorvane::node
