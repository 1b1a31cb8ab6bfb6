// The proxy's fetch between real loopback hosts: the direct stream when it opens, the
// bootnode's website relay only when it does not, and no relay after a direct stream
// opened and then failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../bootnet/test_nodes.h"
#include "node/web/http_proxy.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace node::testing;

namespace {

constexpr const char* kHttp = "/quorvane/http/1.0.0";
constexpr const char* kRelay = "/quorvane/httprelay/1.0.0";

class RelayFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    owner = makeNode("web-owner");
    boot = makeNode("web-boot", true);
    requester = makeNode("web-requester");
    fs::create_directories(fs::path(owner->dataDir) / "www");
    std::ofstream(fs::path(owner->dataDir) / "www" / "index.html", std::ios::binary) << "<p>home</p>";
    serve(owner, kHttp, &node::Node::handleHTTPRequest);
    serve(boot, kRelay, &node::Node::handleHTTPRelay);
    trustBootnode(*requester, *boot);
    connectNodes(*requester, *boot);
  }
  void TearDown() override {
    for (auto* n : {&requester, &boot, &owner}) retire(*n);
  }

  Result<json::Json> fetch(const std::string& peer, const std::string& path = "/") {
    node::HTTPProxy proxy(requester.get(), 0);
    return proxy.ForwardRequest(Context::background().with_timeout(10s), peer, "GET", path, {{"Accept", "*/*"}});
  }
  int relayed() { return relayCount; }

  std::shared_ptr<node::Node> owner, boot, requester;
  int relayCount = 0;
};

}  // namespace

TEST_F(RelayFallback, RelayOnlyWhenTheDirectStreamCannotOpen) {
  // R knows no address of O: the direct open fails and B, connected to O, relays.
  connectNodes(*boot, *owner);
  auto viaRelay = fetch(owner->PeerID());
  ASSERT_TRUE(viaRelay) << viaRelay.error().message();
  EXPECT_EQ((*viaRelay)["status_code"], 200);
  EXPECT_EQ((*viaRelay)["body"], "<p>home</p>");
  EXPECT_EQ((*viaRelay)["headers"]["Content-Type"], "text/html");

  // A target B cannot reach either: B's own 502 comes back as an ordinary answer.
  const std::string nowhere =
      p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()).to_base58();
  auto unreachable = fetch(nowhere);
  ASSERT_TRUE(unreachable) << unreachable.error().message();
  EXPECT_EQ(*unreachable, (json::Json{{"status_code", 502}, {"body", "Failed to reach target peer"}}));

  // With R connected to O the direct stream is used: B sees no further relay request.
  ASSERT_TRUE(boot->host->set_json_handler(kRelay, [this](p2p::JsonRequest) -> std::optional<std::string> {
    ++relayCount;
    return std::string(R"({"status_code":599,"body":"relayed"})") + "\n";
  }));
  connectNodes(*requester, *owner);
  auto direct = fetch(owner->PeerID());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ((*direct)["body"], "<p>home</p>");
  EXPECT_EQ(relayed(), 0);

  // A direct stream that opens and then closes without an answer is a failure of the
  // fetch; the relay is not tried.
  ASSERT_TRUE(owner->host->set_stream_handler(kHttp, [](p2p::Stream s) { (void)s.close(); }));
  auto cut = fetch(owner->PeerID());
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("failed to decode response: ")) << cut.error().message();
  EXPECT_EQ(relayed(), 0);
}

TEST_F(RelayFallback, FailuresOfTheRelayPath) {
  // No bootnode at all.
  requester->Bootstrap.clear();
  requester->BootnodePeerIDs.clear();
  const std::string nowhere =
      p2p::PeerId::from_private_key(p2p::Ed25519PrivateKey::generate().value()).to_base58();
  auto none = fetch(nowhere);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no bootnode available for relay: ")) << none.error().message();

  // A bootnode that does not serve the relay protocol.
  trustBootnode(*requester, *boot);
  boot->host->remove_stream_handler(kRelay);
  // R hears of the removal through the bootnode's identify push; before that it would open
  // the stream on what it knew and meet a reset in place of the refusal.
  ASSERT_TRUE(waitUntil([&] {
    const auto known = requester->host->peer_protocols(boot->host->id());
    return std::find(known.begin(), known.end(), kRelay) == known.end();
  }));
  auto closed = fetch(nowhere);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("failed to open relay stream: ")) << closed.error().message();

  // A bootnode that answers something other than an object.
  ASSERT_TRUE(boot->host->set_json_handler(
      kRelay, [](p2p::JsonRequest) -> std::optional<std::string> { return std::string("[1,2]\n"); }));
  auto odd = fetch(nowhere);
  ASSERT_FALSE(odd);
  EXPECT_TRUE(odd.error().message().starts_with("failed to decode relay response: ")) << odd.error().message();

  // A peer ID that does not decode never reaches the network.
  auto bad = fetch("not-a-peer");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid peer ID: ")) << bad.error().message();
}
