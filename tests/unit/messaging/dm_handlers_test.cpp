// The receiving handlers, called with what a peer's stream would bring: who may deliver
// what, the ack each delivery gets, duplicates, and edits of stored messages.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_store.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

using namespace testing;

std::string payload(const std::string& from, const std::string& text, const std::string& id = "") {
  json::Json p = {{"from", from}, {"nick", "nick"}, {"message", text}};
  if (!id.empty()) p["id"] = id;
  return json::compact(p);
}

class Receiving : public ::testing::Test {
 protected:
  void SetUp() override {
    n = messagingNode("receive");
    author = randomPeer();
    other = randomPeer();
    boot = randomPeer();
    n->BootnodePeerIDs = {boot};
  }
  json::Json deliver(const std::string& remote, Result<std::string> message) {
    auto answer = n->handleDirectMessage(requestFrom(remote, std::move(message)));
    EXPECT_TRUE(answer && answer->ends_with("\n"));
    return answer ? json::parse(*answer).value() : json::Json();
  }
  void block(std::vector<std::string> allowed) {
    ASSERT_TRUE(n->SetPrivacySettings({.BlockIncomingMessages = true, .AllowedMessagePeers = std::move(allowed)}));
  }
  std::shared_ptr<Node> n;
  std::string author, other, boot;
};

const json::Json kOk = {{"success", true}};
json::Json refusal(const std::string& why) { return {{"success", false}, {"error", why}}; }

TEST_F(Receiving, SenderChecks) {
  struct Case {
    const char* name;
    std::string remote, from;
    json::Json ack;
    std::size_t storedUnderFrom;
  };
  const std::vector<Case> cases = {
      {"own stream", author, author, kOk, 1},
      {"claims another peer", other, author, refusal("invalid sender"), 0},
      {"bootnode delivers for the author", boot, author, kOk, 1},
      {"from is no peer ID", author, "../../escape", refusal("invalid sender"), 0},
      {"bootnode with a from that is no peer ID", boot, "x/../../y", refusal("invalid sender"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = n->GetDMs(c.from).size();
    EXPECT_EQ(deliver(c.remote, payload(c.from, c.name)), c.ack);
    EXPECT_EQ(n->GetDMs(c.from).size() - before, c.storedUnderFrom);
  }
  EXPECT_TRUE(n->GetDMs(other).empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "escape.json"));
  auto stored = loadDMs(n->dataDir, author).value();
  ASSERT_EQ(stored.size(), 2u) << "acked means on disk";
  EXPECT_EQ(stored[0].Nick, "nick");
}

TEST_F(Receiving, BadInputIsAnsweredAndStoresNothing) {
  const std::vector<std::pair<const char*, Result<std::string>>> cases = {
      {"not JSON", std::string("{not json")},
      {"not an object", std::string("[1,2]")},
      {"message of the wrong type", std::string(R"({"from":"x","message":7})")},
      {"id past its limit", payload(author, "t", std::string(65, 'a'))},
      {"read failed", fail("json message exceeds 1048576 bytes")},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    auto ack = deliver(author, message);
    EXPECT_EQ(ack["success"], false);
    EXPECT_FALSE(ack.value("error", "").empty());
  }
  EXPECT_TRUE(n->dmStorage.empty());
  EXPECT_EQ(deliver(author, payload(author, "next one")), kOk);
}

// The author is judged, also when a bootnode delivers: its allow-list entry lets the
// relayed message in, the bootnode's does not.
TEST_F(Receiving, PrivacyJudgesTheAuthor) {
  block({author});
  EXPECT_EQ(deliver(author, payload(author, "direct")), kOk);
  EXPECT_EQ(deliver(boot, payload(author, "relayed")), kOk);
  EXPECT_EQ(deliver(other, payload(other, "stranger")), refusal("blocked by privacy settings"));
  block({boot});
  EXPECT_EQ(deliver(boot, payload(author, "relayed again")), refusal("blocked by privacy settings"));
  block({});
  EXPECT_EQ(deliver(author, payload(author, "nobody")), refusal("blocked by privacy settings"));
  EXPECT_EQ(n->GetDMs(author).size(), 2u);
  EXPECT_TRUE(n->GetDMs(other).empty());
}

TEST_F(Receiving, OneIdIsStoredOnceEachWayItArrives) {
  const std::string id = "7d1f0e52-3b8a-4c47-9d2e-1f6a5b4c3d2e";
  EXPECT_EQ(deliver(author, payload(author, "once", id)), kOk);
  EXPECT_EQ(deliver(boot, payload(author, "once", id)), kOk);
  EXPECT_EQ(deliver(author, payload(author, "twice without id")), kOk);
  EXPECT_EQ(deliver(author, payload(author, "twice without id")), kOk);
  EXPECT_EQ(deliver(other, payload(other, "same id, other sender", id)), kOk);
  EXPECT_EQ(n->GetDMs(author).size(), 3u);
  EXPECT_EQ(n->GetDMs(other).size(), 1u);
}

TEST_F(Receiving, AFailedSaveIsAnsweredAndLeavesNothingBehind) {
  std::filesystem::create_directories(std::filesystem::path(n->dataDir) / "dm" / (author + ".json"));
  EXPECT_EQ(deliver(author, payload(author, "lost", "id-1")), refusal("failed to store message"));
  EXPECT_TRUE(n->GetDMs(author).empty());
  std::filesystem::remove(std::filesystem::path(n->dataDir) / "dm" / (author + ".json"));
  EXPECT_EQ(deliver(author, payload(author, "lost", "id-1")), kOk) << "the copy is tried again";
  EXPECT_EQ(n->GetDMs(author).size(), 1u);
}

// Edits of a received conversation: the sender's own messages at the index, nothing else.
TEST_F(Receiving, EditAnnouncementsChangeOnlyTheSendersOwnMessages) {
  ASSERT_TRUE(n->appendDM(author, msg(author, "zero"), false));
  ASSERT_TRUE(n->appendDM(author, msg(n->PeerID(), "mine"), false));
  auto edit = [&](const std::string& remote, json::Json p) {
    EXPECT_FALSE(n->handleDMEditDelete(requestFrom(remote, json::compact(p))).has_value());
  };
  edit(other, {{"from", author}, {"action", "edit"}, {"message_index", 0}, {"new_text", "forged"}});
  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", 1}, {"new_text", "not yours"}});
  edit(author, {{"from", author}, {"action", "rename"}, {"message_index", 0}, {"new_text", "x"}});
  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", 5}, {"new_text", "x"}});
  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", -1}, {"new_text", "x"}});
  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", "0"}, {"new_text", "x"}});
  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", 0.5}, {"new_text", "x"}});
  auto list = n->GetDMs(author);
  EXPECT_EQ(list[0].Message, "zero");
  EXPECT_FALSE(list[0].Edited);
  EXPECT_EQ(list[1].Message, "mine");

  edit(author, {{"from", author}, {"action", "edit"}, {"message_index", 0}, {"new_text", "changed"}});
  EXPECT_EQ(n->GetDMs(author)[0].Message, "changed");
  EXPECT_TRUE(n->GetDMs(author)[0].Edited);
  edit(boot, {{"from", author}, {"action", "delete"}, {"message_index", 0}});
  auto disk = loadDMs(n->dataDir, author).value();
  EXPECT_EQ(disk[0].Message, "");
  EXPECT_TRUE(disk[0].Deleted && disk[0].Edited);
  EXPECT_EQ(disk.size(), 2u) << "a deleted message keeps its place";
}

TEST_F(Receiving, TheEditRelayRefusesAPayloadOfSomeoneElse) {
  n->isBootnode = true;
  json::Json env = {{"target_peer_id", other}, {"payload", {{"from", author}, {"action", "delete"}, {"message_index", 0}}}};
  EXPECT_FALSE(n->handleRelayDMEdit(requestFrom(other, json::compact(env))).has_value());
  EXPECT_FALSE(n->handleRelayDMEdit(requestFrom(author, std::string("{\"payload\": 3}"))).has_value());
}

TEST_F(Receiving, LocalEditsAndDeletesOfOwnMessages) {
  ASSERT_TRUE(n->appendDM(author, msg(n->PeerID(), "mine"), false));
  ASSERT_TRUE(n->appendDM(author, msg(author, "theirs"), false));
  struct Case {
    const char* name;
    std::string peer;
    std::int64_t index;
    bool del;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{"below 0", author, -1, false, "message not found"},
                                        {"at the length", author, 2, true, "message not found"},
                                        {"no conversation", other, 0, false, "message not found"},
                                        {"received edit", author, 1, false, "can only edit your own messages"},
                                        {"received delete", author, 1, true, "can only delete your own messages"}}) {
    SCOPED_TRACE(c.name);
    auto st = c.del ? n->DeleteDMMessage(c.peer, c.index) : n->EditDMMessage(c.peer, c.index, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  ASSERT_TRUE(n->DeleteDMMessage(author, 0));
  ASSERT_TRUE(n->EditDMMessage(author, 0, "back"));
  auto disk = loadDMs(n->dataDir, author).value();
  EXPECT_EQ(disk[0].Message, "back");
  EXPECT_TRUE(disk[0].Deleted && disk[0].Edited) << "neither change looks at the other flag";
  EXPECT_EQ(disk[1].Message, "theirs");
}

}  // namespace
}  // namespace quorvane::node
