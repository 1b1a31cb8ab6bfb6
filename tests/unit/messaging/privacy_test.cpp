// Privacy: the two decision rules, the settings file, and the update and gossip handlers.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/privacy.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

using namespace testing;

TEST(PrivacyRules, FlagsAndListsDecideIndependently) {
  auto n = messagingNode("rules", false);
  struct Case {
    const char* name;
    PrivacySettings s;
    const char* peer;
    bool message, call;
  };
  const std::vector<Case> cases = {
      {"nothing blocked", {}, "P", true, true},
      {"blocking with an empty list refuses all", {.BlockIncomingMessages = true, .BlockIncomingCalls = true}, "P",
       false, false},
      {"list without blocking allows all", {.AllowedMessagePeers = {"Q"}, .AllowedCallPeers = {"Q"}}, "P", true, true},
      {"on the call list only",
       {.BlockIncomingMessages = true, .BlockIncomingCalls = true, .AllowedCallPeers = {"P"}}, "P", false, true},
      {"on the message list only", {.BlockIncomingMessages = true, .AllowedMessagePeers = {"P"}}, "P", true, true},
      {"exact text", {.BlockIncomingMessages = true, .AllowedMessagePeers = {"p"}}, "P", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(n->SetPrivacySettings(c.s));
    EXPECT_EQ(n->isMessageAllowedFrom(c.peer), c.message);
    EXPECT_EQ(n->isCallAllowedFrom(c.peer), c.call);
  }
  // The stored lists stay for later use.
  EXPECT_EQ(n->GetPrivacySettings().AllowedMessagePeers, std::vector<std::string>{"p"});
}

TEST(PrivacyFile, MissingIsOpenBrokenIsAnErrorAndSavedSettingsLoadBack) {
  auto dir = messagingDir("privacyfile");
  auto none = loadPrivacySettings(dir.string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->BlockIncomingMessages);
  EXPECT_TRUE(none->AllowedMessagePeers.empty());
  EXPECT_FALSE(loadPrivacySettings(""));
  EXPECT_EQ(savePrivacySettings("", {}).error().message(), "dataDir required");

  ASSERT_TRUE(file::write_file_atomic(dir / "privacy_settings.json", R"({"blockIncomingMessages": "yes"})"));
  EXPECT_FALSE(loadPrivacySettings(dir.string()));
  auto n = messagingNode("privacyload", false);
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(n->dataDir) / "privacy_settings.json", "{"));
  n->loadPrivacySettings();
  EXPECT_TRUE(n->isMessageAllowedFrom("anyone")) << "a broken file leaves everything allowed";

  ASSERT_TRUE(n->SetPrivacySettings({.BlockIncomingMessages = true, .AllowedMessagePeers = {"B", "A", "A"}}));
  auto text = file::read_file(std::filesystem::path(n->dataDir) / "privacy_settings.json").value();
  EXPECT_EQ(text,
            "{\n  \"blockIncomingMessages\": true,\n  \"blockIncomingCalls\": false,\n  \"allowedMessagePeers\": [\n"
            "    \"A\",\n    \"B\"\n  ],\n  \"allowedCallPeers\": []\n}");
  auto again = messagingNode("privacyreload", false);
  again->dataDir = n->dataDir;
  again->loadPrivacySettings();
  EXPECT_FALSE(again->isMessageAllowedFrom("C"));
  EXPECT_TRUE(again->isMessageAllowedFrom("A"));
}

TEST(PrivacyUpdate, OnlyABootnodeAnswersAndTheRecordIsTheSenders) {
  auto n = messagingNode("update");
  const std::string sender = randomPeer();
  const std::string named = randomPeer();
  const std::string body = json::compact(json::Json{{"peerId", named}, {"blockIncomingMessages", true}});
  EXPECT_FALSE(n->handlePrivacyUpdate(requestFrom(sender, body)).has_value()) << "an ordinary node does not answer";
  n->isBootnode = true;
  EXPECT_EQ(n->handlePrivacyUpdate(requestFrom(sender, body)), std::optional<std::string>("{\"success\":true}\n"));
  EXPECT_FALSE(n->handlePrivacyUpdate(requestFrom(sender, std::string("[]"))).has_value());
  EXPECT_TRUE(n->GetAllPeersPrivacy().empty()) << "the bootnode keeps no copy";
}

TEST(PrivacyGossip, OnlyBootnodesFeedTheCacheAndANewerRecordReplacesTheOld) {
  auto n = messagingNode("gossip");
  const std::string boot = randomPeer();
  const std::string peer = randomPeer();
  n->BootnodePeerIDs = {boot};
  auto gossip = [&](const std::string& from, const json::Json& record) {
    EXPECT_FALSE(n->handlePrivacyGossip(requestFrom(from, json::compact(record))).has_value());
  };
  gossip(randomPeer(), {{"peerId", peer}, {"blockIncomingMessages", true}});
  EXPECT_TRUE(n->GetAllPeersPrivacy().empty());
  EXPECT_TRUE(n->CheckPeerPrivacy(peer).value()) << "no record: allowed";

  gossip(boot, {{"peerId", peer}, {"blockIncomingMessages", true}, {"allowedMessagePeers", {"someone"}}});
  EXPECT_FALSE(n->CheckPeerPrivacy(peer).value());
  gossip(boot, {{"peerId", peer}, {"blockIncomingMessages", true}, {"allowedMessagePeers", {n->PeerID()}}});
  EXPECT_TRUE(n->CheckPeerPrivacy(peer).value());
  gossip(boot, {{"peerId", peer}, {"blockIncomingCalls", true}});
  EXPECT_TRUE(n->CheckPeerPrivacy(peer).value()) << "calls blocked only";
  auto record = n->GetAllPeersPrivacy().at(peer);
  EXPECT_FALSE(record->AllowedMessagePeers.has_value()) << "replaced whole; a missing list stays missing";
  EXPECT_EQ(json::compact(networkPrivacyJson(*record)),
            "{\"peerId\":\"" + peer +
                "\",\"blockIncomingMessages\":false,\"blockIncomingCalls\":true,\"allowedMessagePeers\":null,"
                "\"allowedCallPeers\":null}");
  gossip(boot, {{"peerId", peer}, {"blockIncomingMessages", true}});
  EXPECT_FALSE(n->CheckPeerPrivacy(peer).value()) << "blocking with no list refuses this node too";
}

}  // namespace
}  // namespace quorvane::node
