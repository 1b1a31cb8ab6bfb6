// The conversation views: pending and accepted, unread counts, marking read, removal.

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_store.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

using namespace testing;

class Conversations : public ::testing::Test {
 protected:
  void SetUp() override {
    n = messagingNode("views");
    self = n->PeerID();
    peer = randomPeer();
  }
  // Appends messages: 'r' received from `peer`, 's' sent by this node.
  void add(const std::string& pattern) {
    for (char c : pattern) ASSERT_TRUE(n->appendDM(peer, msg(c == 'r' ? peer : self, std::string(1, c)), false));
  }
  const DMNotification* noteFor(const std::vector<DMNotification>& notes) {
    for (const auto& x : notes)
      if (x.PeerID == peer) return &x;
    return nullptr;
  }
  std::shared_ptr<Node> n;
  std::string self, peer;
};

TEST_F(Conversations, OnlyOwnMessagesArePendingWithoutANotification) {
  add("ss");
  EXPECT_EQ(n->GetPendingDMs().count(peer), 1u);
  EXPECT_EQ(noteFor(n->GetDMNotifications()), nullptr);
}

TEST_F(Conversations, APendingConversationStaysUnreadWhenMarkedRead) {
  add("rsr");
  ASSERT_TRUE(n->MarkDMsAsRead(peer));
  auto notes = n->GetDMNotifications();
  ASSERT_NE(noteFor(notes), nullptr);
  EXPECT_TRUE(noteFor(notes)->IsPending);
  EXPECT_EQ(noteFor(notes)->UnreadCount, 2);
}

TEST_F(Conversations, AcceptedUnreadCountsFromTheLastSeenCount) {
  add("rrsrs");  // positions 3 ('r') and 4 ('s') come after a count of 3
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  struct Case {
    std::int64_t count;
    int unread;
  };
  for (auto [count, unread] : {Case{3, 1}, Case{5, 0}, Case{7, 0}, Case{0, 3}, Case{-2, 3}}) {
    SCOPED_TRACE(count);
    ASSERT_TRUE(saveLastSeenCounts(n->dataDir, {{peer, count}}));
    auto notes = n->GetDMNotifications();
    const auto* note = noteFor(notes);
    if (unread == 0) {
      EXPECT_EQ(note, nullptr);
    } else {
      ASSERT_NE(note, nullptr);
      EXPECT_FALSE(note->IsPending);
      EXPECT_EQ(note->UnreadCount, unread);
      EXPECT_EQ(note->Messages.back().Message, "r");
    }
  }
  EXPECT_TRUE(n->GetPendingDMs().empty());
}

TEST_F(Conversations, MarkingReadStoresLengthsAndKeepsOtherCounts) {
  ASSERT_TRUE(n->MarkDMsAsRead(peer));
  EXPECT_EQ(loadLastSeenCounts(n->dataDir).value().at(peer), 0) << "a peer without a conversation reads as 0";
  ASSERT_TRUE(saveLastSeenCounts(n->dataDir, {{"Gone", 9}}));
  add("rr");
  ASSERT_TRUE(n->MarkAllDMsAsRead());
  auto counts = loadLastSeenCounts(n->dataDir).value();
  EXPECT_EQ(counts.at(peer), 2);
  EXPECT_EQ(counts.at("Gone"), 9);
}

TEST_F(Conversations, ARemovedConversationComesBackPendingAndTheOldCountApplies) {
  add("rrrrrsssss");
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  ASSERT_TRUE(n->MarkDMsAsRead(peer));
  ASSERT_TRUE(n->DeleteDMConversation(peer));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(n->dataDir) / "dm" / (peer + ".json")));
  EXPECT_TRUE(n->GetDMs(peer).empty());
  EXPECT_FALSE(n->IsAcceptedPeer(peer));
  add("rr");
  auto notes = n->GetDMNotifications();
  ASSERT_NE(noteFor(notes), nullptr);
  EXPECT_TRUE(noteFor(notes)->IsPending);
  EXPECT_EQ(noteFor(notes)->UnreadCount, 2);
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  EXPECT_EQ(noteFor(n->GetDMNotifications()), nullptr);
  add("sssssssssr");
  notes = n->GetDMNotifications();
  ASSERT_NE(noteFor(notes), nullptr);
  EXPECT_EQ(noteFor(notes)->UnreadCount, 1) << "only the message past the old count of 10";
}

TEST_F(Conversations, AcceptingTwiceKeepsOneEntryAndRemovalRefusesNonPeerIds) {
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  EXPECT_EQ(file::read_file(std::filesystem::path(n->dataDir) / "accepted_peers.json").value(),
            "[\n  \"" + peer + "\"\n]");
  auto st = n->DeleteDMConversation("../../etc");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("invalid peer ID: ")) << st.error().message();
  EXPECT_TRUE(n->IsAcceptedPeer(peer));
  EXPECT_TRUE(n->DeleteDMConversation(randomPeer())) << "a conversation without a file is removed all the same";
}

TEST_F(Conversations, UnreadableFilesCountAsEmpty) {
  add("r");
  ASSERT_TRUE(n->AcceptDMPeer(peer));
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(n->dataDir) / "accepted_peers.json", "{"));
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(n->dataDir) / "dm_last_seen.json", "{"));
  EXPECT_EQ(n->GetPendingDMs().count(peer), 1u);
  EXPECT_TRUE(noteFor(n->GetDMNotifications())->IsPending);
  ASSERT_TRUE(n->MarkDMsAsRead(peer));
  EXPECT_EQ(loadLastSeenCounts(n->dataDir).value().size(), 1u);
}

}  // namespace
}  // namespace quorvane::node
