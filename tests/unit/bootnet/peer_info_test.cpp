// Own peer information: the push's content and its receiver's rules on who may speak
// for whom and who may announce a name.
#include <gtest/gtest.h>

#include <mutex>

#include "chain/wallet.h"
#include "node/bootnet/wire.h"
#include "test_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

std::string info(const Node& from, const std::string& domain, const std::vector<std::string>& addrs,
                 const std::string& evm, const std::string& peerId = "") {
  json::Json msg = {{"peer_id", peerId.empty() ? from.PeerID() : peerId},
                    {"addresses", addrs},
                    {"domain", domain},
                    {"evm_address", evm}};
  return jsonLine(msg);
}

struct InfoFixture {
  std::shared_ptr<Node> n = makeNode("info-recv");
  std::shared_ptr<Node> boot = makeNode("info-boot", true);
  std::shared_ptr<Node> peer = makeNode("info-peer");
  InfoFixture() {
    trustBootnode(*n, *boot);
    serve(n, proto::kPeerInfo, &Node::handlePeerInfoGossip);
    connectNodes(*boot, *n);
    connectNodes(*peer, *n);
  }
  ~InfoFixture() {
    retire(n);
    retire(boot);
    retire(peer);
  }
};

TEST(PeerInfo, AnyPeerUpdatesItsOwnEntryButOnlyBootnodesName) {
  InfoFixture f;
  ::testing::internal::CaptureStdout();
  sendRaw(*f.peer, *f.n, proto::kPeerInfo, info(*f.peer, "mallory.tovr", {"/ip4/10.0.0.5/tcp/1"}, "0xPEER"));
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[PEER INFO] Received update for " + f.peer->PeerID().substr(0, 16) +
                     ": domain=mallory.tovr (IGNORED - not from bootnode), wallet=0xPEER"),
            std::string::npos)
      << out;
  {
    std::shared_lock lock(f.n->knownPeersMu);
    EXPECT_EQ(f.n->knownPeers[f.peer->PeerID()], std::vector<std::string>{"/ip4/10.0.0.5/tcp/1"});
    EXPECT_EQ(f.n->peerWallets[f.peer->PeerID()], "0xPEER");
  }
  EXPECT_TRUE(f.n->domains.empty());

  // A record about a third peer, or about the receiver itself, is ignored entirely.
  sendRaw(*f.peer, *f.n, proto::kPeerInfo, info(*f.peer, "", {"/x"}, "0xBAD", f.boot->PeerID()));
  sendRaw(*f.peer, *f.n, proto::kPeerInfo, info(*f.peer, "", {"/x"}, "0xBAD", f.n->PeerID()));
  {
    std::shared_lock lock(f.n->knownPeersMu);
    EXPECT_FALSE(f.n->knownPeers.contains(f.boot->PeerID()));
    EXPECT_FALSE(f.n->knownPeers.contains(f.n->PeerID()));
  }

  // A bootnode names itself; an empty address list stores no wallet but keeps the name.
  sendRaw(*f.boot, *f.n, proto::kPeerInfo, info(*f.boot, "hub.tovr", {}, "0xBOOT"));
  {
    std::shared_lock lock(f.n->domainMu);
    EXPECT_EQ(f.n->domains["hub.tovr"], f.boot->PeerID());
  }
  EXPECT_FALSE(f.n->peerWallets.contains(f.boot->PeerID()));
  // ... and an empty name drops one name mapped to it.
  sendRaw(*f.boot, *f.n, proto::kPeerInfo, info(*f.boot, "", {}, "0xBOOT"));
  std::shared_lock lock(f.n->domainMu);
  EXPECT_FALSE(f.n->domains.contains("hub.tovr"));
}

TEST(PeerInfo, PrivatePeersModeAcceptsNothing) {
  InfoFixture f;
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(f.n->dataDir) / "settings.json",
                                      R"({"privatePeersEnabled": true})", 0644));
  sendRaw(*f.peer, *f.n, proto::kPeerInfo, info(*f.peer, "", {"/ip4/10.0.0.5/tcp/1"}, "0xPEER"));
  std::shared_lock lock(f.n->knownPeersMu);
  EXPECT_TRUE(f.n->knownPeers.empty());
}

TEST(PeerInfo, PushSendsTheNameOnlyFromABootnodeAndRecordsItsOwnEntry) {
  auto boot = makeNode("push-boot", true), plain = makeNode("push-plain"), recv = makeNode("push-recv");
  auto wallet = std::make_shared<chain::WalletInfo>();
  wallet->address = "0xWALLET";
  boot->wallet = wallet;
  plain->wallet = wallet;
  std::mutex mu;
  std::vector<json::Json> got;
  ASSERT_TRUE(recv->host->set_stream_handler(proto::kPeerInfo, [&](p2p::Stream s) {
    auto v = p2p::read_json(Context::background().with_timeout(5s), s);
    std::lock_guard lock(mu);
    if (v) got.push_back(*v);
  }));
  connectNodes(*boot, *recv);
  connectNodes(*plain, *recv);

  boot->updateAndGossipOwnPeerInfo("hub.tovr");
  plain->updateAndGossipOwnPeerInfo("mine.tovr");
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  std::lock_guard lock(mu);
  for (const auto& m : got) {
    bool fromBoot = m["peer_id"] == boot->PeerID();
    EXPECT_EQ(m["domain"], fromBoot ? "hub.tovr" : "") << m.dump();
    EXPECT_EQ(m["evm_address"], "0xWALLET");
    EXPECT_TRUE(m.contains("addresses"));
  }
  // The own entry and, on every kind of node, the own name mapping.
  EXPECT_TRUE(plain->knownPeers.contains(plain->PeerID()));
  EXPECT_EQ(plain->domains["mine.tovr"], plain->PeerID());
  auto saved = json::parse(readText(std::filesystem::path(plain->dataDir) / "peers.json")).value();
  EXPECT_EQ(saved[plain->PeerID()]["domain"], "mine.tovr");
  retire(boot);
  retire(plain);
  retire(recv);
}

}  // namespace
}  // namespace quorvane::node
