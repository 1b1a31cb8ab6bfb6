// The direct-message and privacy routes over a node without network: request bodies,
// answers and what they change.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_store.h"
#include "portal/web_browser.h"

namespace quorvane::portal {
namespace {

using namespace node::testing;

class Routes : public ::testing::Test {
 protected:
  void SetUp() override {
    n = messagingNode("routes");
    browser = std::make_unique<WebBrowser>(WebBrowser::ForNode(*n, nullptr));
    peer = randomPeer();
  }
  // Calls the handler and returns status and body (parsed when JSON).
  std::pair<int, json::Json> call(WebBrowser::Handler h, const std::string& method, const std::string& body = "") {
    Request req;
    req.method = method;
    req.body = body;
    Response res;
    ((*browser).*h)(req, res);
    auto v = json::parse(res.body);
    return {res.status, v ? *v : json::Json(res.body)};
  }
  json::Json post(WebBrowser::Handler h, const std::string& body) { return call(h, "POST", body).second; }

  std::shared_ptr<node::Node> n;
  std::unique_ptr<WebBrowser> browser;
  std::string peer;
};

const json::Json kOk = {{"success", true}};
const json::Json kInvalid = {{"success", false}, {"error", "invalid request"}};

TEST_F(Routes, BodiesThatAreNotObjectsOrHaveWrongTypesChangeNothing) {
  using W = WebBrowser;
  const std::vector<std::pair<W::Handler, std::string>> cases = {
      {&W::apiSendDM, "not json"},
      {&W::apiSendDM, R"({"peer": 5})"},
      {&W::apiPollDMs, "[]"},
      {&W::apiAcceptDM, "\"x\""},
      {&W::apiDeleteDM, R"({"peer_id": true})"},
      {&W::apiEditDMMessage, R"({"peer_id": "p", "message_index": "0"})"},
      {&W::apiEditDMMessage, R"({"peer_id": "p", "message_index": 1.5})"},
      {&W::apiDeleteDMMessage, ""},
      {&W::apiMarkDMRead, "{"},
  };
  for (const auto& [h, body] : cases) {
    SCOPED_TRACE(body);
    auto [status, answer] = call(h, "POST", body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer, kInvalid);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "accepted_peers.json"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "dm_last_seen.json"));
}

TEST_F(Routes, EmptyViewsAndSendRefusals) {
  EXPECT_EQ(post(&WebBrowser::apiPollDMs, R"({"peer": "nobody"})"),
            json::Json({{"success", true}, {"messages", json::Json::array()}}));
  EXPECT_EQ(call(&WebBrowser::apiPendingDMs, "GET").second, json::Json({{"success", true}, {"pending", nullptr}}));
  EXPECT_EQ(call(&WebBrowser::apiDMNotifications, "GET").second,
            json::Json({{"success", true}, {"notifications", nullptr}}));
  EXPECT_EQ(post(&WebBrowser::apiSendDM, json::compact(json::Json{{"peer", peer}, {"text", "hi"}})),
            json::Json({{"success", false}, {"error", "you must register a domain before sending private messages"}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "accepted_peers.json"))
      << "a refused send accepts nobody";
  {
    std::unique_lock lock(n->domainMu);
    n->myDomain = "alice.tovr";
  }
  auto bad = post(&WebBrowser::apiSendDM, R"({"peer": "not-a-peer", "text": "hi"})");
  EXPECT_TRUE(bad.value("error", "").starts_with("invalid peer ID: ")) << bad;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "accepted_peers.json"));
}

TEST_F(Routes, EditWithoutAnIndexEditsTheFirstMessageAndClearAllNeedsPost) {
  ASSERT_TRUE(n->appendDM(peer, msg(n->PeerID(), "first"), false));
  ASSERT_TRUE(n->appendDM(peer, msg(peer, "reply"), false));
  EXPECT_EQ(post(&WebBrowser::apiEditDMMessage, json::compact(json::Json{{"peer_id", peer}, {"new_text", "fixed"}})),
            kOk);
  EXPECT_EQ(n->GetDMs(peer)[0].Message, "fixed");
  EXPECT_EQ(post(&WebBrowser::apiDeleteDMMessage,
                 json::compact(json::Json{{"peer_id", peer}, {"message_index", 1}})),
            json::Json({{"success", false}, {"error", "can only delete your own messages"}}));

  auto [status, body] = call(&WebBrowser::apiClearAllDMNotifications, "GET");
  EXPECT_EQ(status, 405);
  EXPECT_EQ(body, "Method not allowed\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "dm_last_seen.json"));
  EXPECT_EQ(call(&WebBrowser::apiClearAllDMNotifications, "POST").second, kOk);
  EXPECT_EQ(node::loadLastSeenCounts(n->dataDir).value().at(peer), 2);

  auto pending = call(&WebBrowser::apiPendingDMs, "GET").second;
  ASSERT_EQ(pending["pending"].size(), 1u);
  EXPECT_EQ(pending["pending"][0]["peer_id"], peer);
  EXPECT_EQ(pending["pending"][0]["domain"], "");
  EXPECT_EQ(pending["pending"][0]["messages"].size(), 2u);
}

TEST_F(Routes, PrivacySettingsRoundTripAndMethods) {
  EXPECT_EQ(call(&WebBrowser::apiPrivacySettings, "GET").second,
            json::Json({{"success", true},
                        {"blockIncomingMessages", false},
                        {"blockIncomingCalls", false},
                        {"allowedMessagePeers", json::Json::array()},
                        {"allowedCallPeers", json::Json::array()}}));
  EXPECT_EQ(post(&WebBrowser::apiPrivacySettings, R"({"blockIncomingMessages": true, "allowedMessagePeers": ["A"]})"),
            kOk);
  EXPECT_FALSE(n->isMessageAllowedFrom("B"));
  auto bad = post(&WebBrowser::apiPrivacySettings, "not json");
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad.value("error", "").starts_with("Invalid request: ")) << bad;
  EXPECT_FALSE(n->isMessageAllowedFrom("B")) << "a bad body changes nothing";
  EXPECT_EQ(post(&WebBrowser::apiPrivacySettings, "{}"), kOk);
  EXPECT_TRUE(n->isMessageAllowedFrom("B"));

  for (auto [h, method] : {std::pair{&WebBrowser::apiPrivacySettings, "PUT"},
                           std::pair{&WebBrowser::apiPrivacyCheckPeer, "GET"},
                           std::pair{&WebBrowser::apiNetworkPrivacy, "POST"}}) {
    auto [status, body] = call(h, method);
    EXPECT_EQ(status, 405) << method;
    EXPECT_EQ(body, "Method not allowed\n");
  }
  EXPECT_EQ(post(&WebBrowser::apiPrivacyCheckPeer, R"({"peerId": "unknown"})"),
            json::Json({{"success", true}, {"allowed", true}}));
  EXPECT_EQ(post(&WebBrowser::apiPrivacyCheckPeer, R"({"peerId": 3})")["success"], false);
  EXPECT_EQ(call(&WebBrowser::apiNetworkPrivacy, "GET").second,
            json::Json({{"success", true}, {"privacy", json::Json::object()}}));
}

}  // namespace
}  // namespace quorvane::portal
