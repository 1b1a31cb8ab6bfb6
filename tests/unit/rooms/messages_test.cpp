// Room messages: the topic reader, the node's own send, the bootnode relay with its
// fan-out, and the broadcast handler's sender check.
#include <gtest/gtest.h>

#include "node/messaging/loaders.h"
#include "room_nodes.h"

namespace quorvane::node {
namespace {

using namespace testing;

std::vector<std::string> texts(const Node& n, const std::string& room) {
  std::vector<std::string> out;
  for (const auto& m : n.GetRoomMessages(room)) out.push_back(m.From + ":" + m.Nick + ":" + m.Message);
  return out;
}

std::string relayPayload(const std::string& room, const std::string& from, const std::string& nick,
                         const std::string& message) {
  return encodeRoomRelayMessage(RoomRelayMessage{room, from, nick, message});
}

TEST(RoomBroadcast, SenderCheckDuplicatesAndDecodeErrors) {
  auto n = makeRoomNode("bc", false, false, "carol");
  auto boot = randomPeer(), stranger = randomPeer(), author = randomPeer();
  n->BootnodePeerIDs = {boot.to_base58()};
  const std::string A = author.to_base58(), S = stranger.to_base58();
  struct Case {
    const char* name;
    p2p::PeerId via;
    Result<std::string> text;
  };
  const std::vector<Case> cases = {
      {"bootnode vouches for the author", boot, relayPayload("lobby", A, "alice", "one")},
      {"stranger claiming another sender", stranger, relayPayload("lobby", A, "alice", "two")},
      {"stranger speaking for itself", stranger, relayPayload("lobby", S, "sam", "three")},
      {"second copy within the window", stranger, relayPayload("lobby", S, "sam", "three")},
      {"not json", stranger, std::unexpected(Error("invalid character 'x' looking for beginning of value"))},
      {"wrong type", stranger, std::string(R"({"room":"lobby","from":")" + S + R"(","message":5})")},
      {"room not joined is still recorded", boot, relayPayload("elsewhere", A, "alice", "four")},
  };
  for (const auto& c : cases) EXPECT_FALSE(n->handleRoomBroadcast(jsonRequest(c.via, c.text))) << c.name;
  EXPECT_EQ(texts(*n, "lobby"), (std::vector<std::string>{A + ":alice:one", S + ":sam:three"}));
  EXPECT_EQ(texts(*n, "elsewhere"), std::vector<std::string>{A + ":alice:four"});
  EXPECT_EQ(n->msgCh.size(), 3u);
  auto first = n->msgCh.pop_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->From, A);
  EXPECT_EQ(first->Nick, "alice");
  EXPECT_EQ(first->Text, "one");
}

TEST(RoomBroadcast, AFullQueueLosesOnlyTheConsoleLine) {
  auto n = makeRoomNode("bc-full", false, false, "carol");
  auto s = randomPeer();
  for (int i = 0; i < 260; ++i) {
    (void)n->handleRoomBroadcast(jsonRequest(s, relayPayload("lobby", s.to_base58(), "sam", "m" + std::to_string(i))));
  }
  EXPECT_EQ(n->msgCh.size(), kMessageQueueCapacity);
  auto history = n->GetRoomMessages("lobby");
  ASSERT_EQ(history.size(), 260u);
  EXPECT_EQ(history[256].Message, "m256");
  EXPECT_TRUE(n->GetRoomMessages("never").empty());
}

TEST(RoomHistoryFile, EveryRecordedMessageLeavesTheWholeFile) {
  auto n = makeRoomNode("hist", false, false, "carol");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) n->recordRoomMessage("r" + std::to_string(w), "P", "p", std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  auto back = loadAllPublicTalk(n->dataDir);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 4u);
  for (const auto& [room, list] : *back) EXPECT_EQ(list.size(), 50u) << room;

  // A corrupt file gives no history at start; the next message replaces it.
  ASSERT_TRUE(file::write_file_atomic(std::filesystem::path(n->dataDir) / "publictalk.json", "{broken"));
  auto fresh = makeRoomNode("hist2", false, false, "carol");
  fresh->dataDir = n->dataDir;
  EXPECT_FALSE(loadAllPublicTalk(fresh->dataDir));
  fresh->recordRoomMessage("lobby", "P", "p", "after");
  auto replaced = loadAllPublicTalk(fresh->dataDir);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 1u);
}

TEST(RoomRelay, BootnodeFansOutUnderTheRelayingPeersId) {
  auto boot = makeRoomNode("relay-boot", true);
  auto member = makeRoomNode("relay-member", false, true, "carol");
  serveJson(member, proto::kRoomBroadcast, &Node::handleRoomBroadcast);
  trustBootnode(*member, *boot);
  connectNodes(*boot, *member);
  auto sender = randomPeer(), gone = randomPeer(), forged = randomPeer();
  {
    std::unique_lock lock(boot->roomRegistryMu);
    auto& m = boot->roomRegistry["lobby"];
    m[sender.to_base58()] = {};
    m[member->PeerID()] = {};
    m[gone.to_base58()] = {};
    m["not-a-peer-id"] = {};
    boot->roomRegistry["empty"];
  }
  auto ack = boot->handleRoomMessageRelay(jsonRequest(sender, relayPayload("lobby", forged.to_base58(), "alice", "hi")));
  EXPECT_EQ(ack, "{\"success\":true,\"delivered\":2}\n");  // the member and the unreachable one
  ASSERT_TRUE(waitUntil([&] { return member->GetRoomMessages("lobby").size() == 1; }));
  EXPECT_EQ(texts(*member, "lobby"), std::vector<std::string>{sender.to_base58() + ":alice:hi"});

  for (const char* room : {"nowhere", "empty"}) {
    EXPECT_EQ(boot->handleRoomMessageRelay(jsonRequest(sender, relayPayload(room, "", "alice", "x"))),
              "{\"success\":true,\"delivered\":0}\n");
  }
  EXPECT_EQ(boot->handleRoomMessageRelay(jsonRequest(sender, std::string("[1]"))),
            "{\"success\":false,\"error\":\"json: cannot unmarshal array into value of type RoomRelayMessage\"}\n");
}

// Two nodes on one topic, both with a name, connected; `b` bootstraps through nothing.
struct TwoMembers {
  std::shared_ptr<Node> a = makeRoomNode("topic-a", false, true, "alice");
  std::shared_ptr<Node> b = makeRoomNode("topic-b", false, true, "bob");
  TwoMembers() { connectNodes(*a, *b); }
};

TEST(RoomTopic, ReaderFilesSignedMessagesOnceAndRejoinsAfterAFailedSubscribe) {
  TwoMembers t;
  int failures = 1;
  t.a->roomSubscribeHook = [&](const std::string&) -> Status {
    if (failures-- > 0) return fail("subscribe refused");
    return ok();
  };
  auto refused = t.a->JoinRoom(t.a->ctx, "lobby");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "subscribe refused");
  EXPECT_TRUE(t.a->Rooms().empty());
  ASSERT_TRUE(t.a->JoinRoom(t.a->ctx, "lobby"));
  ASSERT_TRUE(t.a->JoinRoom(t.a->ctx, "lobby"));  // already joined: nothing new
  EXPECT_EQ(t.a->Rooms(), std::vector<std::string>{"lobby"});

  // b publishes raw: a forged sender first, then its own; the mesh forms on the heartbeat.
  auto topic = t.b->ps->join(roomTopic("lobby"));
  ASSERT_TRUE(topic);
  // This subscription only keeps b in the topic: it also receives b's own publishes, and
  // once its buffer is full the library drops what comes next, a's messages too.
  auto member = topic->subscribe();
  ASSERT_TRUE(member);
  const std::string B = t.b->PeerID();
  ASSERT_TRUE(waitUntil([&] {
    (void)topic->publish(t.b->ctx, encodeRoomTopicMessage(Message{"lobby", "bob", "forged", t.a->PeerID()}));
    (void)topic->publish(t.b->ctx, encodeRoomTopicMessage(Message{"other-room", "bob", "hello", B}));
    (void)topic->publish(t.b->ctx, "not json");
    return !t.a->GetRoomMessages("lobby").empty();
  }, 15s));
  // Filed under the subscribed room whatever "room" says; repeats within 10 s dropped.
  EXPECT_EQ(texts(*t.a, "lobby"), std::vector<std::string>{B + ":bob:hello"});
  EXPECT_TRUE(t.a->GetRoomMessages("other-room").empty());

  // a's own send: published, stored once (its own copy is skipped by the reader).
  auto sub = topic->subscribe();  // a fresh one, for what is published from here on
  ASSERT_TRUE(sub);
  ASSERT_TRUE(t.a->Send(t.a->ctx, "lobby", "mine"));
  ASSERT_TRUE(t.a->Send(t.a->ctx, "lobby", "mine"));  // the sender keeps both
  std::optional<std::string> heard;
  while (auto m = sub->next(t.b->ctx.with_timeout(5s))) {
    if (m->from == t.a->host->id()) {
      heard = m->data;
      break;
    }
  }
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, encodeRoomTopicMessage(Message{"lobby", "alice", "mine", t.a->PeerID()}));
  // Once b's next message is in, a's reader has long had its own copies.
  ASSERT_TRUE(waitUntil([&] {
    (void)topic->publish(t.b->ctx, encodeRoomTopicMessage(Message{"lobby", "bob", "marker", B}));
    return t.a->GetRoomMessages("lobby").size() >= 4;
  }));
  EXPECT_EQ(texts(*t.a, "lobby"), (std::vector<std::string>{B + ":bob:hello", t.a->PeerID() + ":alice:mine",
                                                            t.a->PeerID() + ":alice:mine", B + ":bob:marker"}));
  // A bootnode's copy of a's own message coming back is a duplicate.
  auto boot = randomPeer();
  t.a->BootnodePeerIDs = {boot.to_base58()};
  (void)t.a->handleRoomBroadcast(jsonRequest(boot, relayPayload("lobby", t.a->PeerID(), "alice", "mine")));
  EXPECT_EQ(t.a->GetRoomMessages("lobby").size(), 4u);

  // Leave, then join again: a fresh subscription that reads the next message.
  t.a->LeaveRoom("lobby");
  t.a->LeaveRoom("lobby");
  EXPECT_TRUE(t.a->Rooms().empty());
  auto gone = t.a->Send(t.a->ctx, "lobby", "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "room not joined: lobby");
  ASSERT_TRUE(t.a->JoinRoom(t.a->ctx, "lobby"));
  ASSERT_TRUE(waitUntil([&] {
    (void)topic->publish(t.b->ctx, encodeRoomTopicMessage(Message{"lobby", "bob", "after rejoin", B}));
    return t.a->GetRoomMessages("lobby").size() == 5;
  }, 15s));
  EXPECT_EQ(t.a->GetRoomMessages("lobby").back().Message, "after rejoin");
}

TEST(RoomTopic, ANameIsNeededToJoinAndToSend) {
  auto n = makeRoomNode("noname", false, true);
  auto join = n->JoinRoom(n->ctx, "lobby");
  ASSERT_FALSE(join);
  EXPECT_EQ(join.error().message(), "you must register a domain before joining rooms (use 'register <name>')");
  EXPECT_TRUE(n->Rooms().empty());
  auto send = n->Send(n->ctx, "lobby", "hi");
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message(), "you must register a domain before chatting (use 'register <name>')");
  EXPECT_TRUE(n->GetRoomMessages("lobby").empty());
}

}  // namespace
}  // namespace quorvane::node
