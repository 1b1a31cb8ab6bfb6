// The direct-message files and the ordering of conversation saves.

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/loaders.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

using namespace testing;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { ASSERT_TRUE(file::write_file_atomic(p, text)); }
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

template <typename T>
Status status(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

TEST(DMFiles, EveryOperationNeedsTheDataDirAndTouchesNoFileWithout) {
  const std::vector<std::pair<const char*, Status>> results = {
      {"saveDMs", saveDMs("", "p", {})},
      {"loadDMs", status(loadDMs("", "p"))},
      {"loadAllDMs", status(loadAllDMs(""))},
      {"deleteDMs", deleteDMs("", "p")},
      {"loadAcceptedPeers", status(loadAcceptedPeers(""))},
      {"saveAcceptedPeers", saveAcceptedPeers("", {"p"})},
      {"loadLastSeenCounts", status(loadLastSeenCounts(""))},
      {"saveLastSeenCounts", saveLastSeenCounts("", {{"p", 1}})},
  };
  for (const auto& [name, st] : results) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "dataDir required");
  }
  EXPECT_FALSE(fs::exists("dm/p.json"));
  EXPECT_FALSE(fs::exists("accepted_peers.json"));
  EXPECT_FALSE(fs::exists("dm_last_seen.json"));
}

TEST(DMFiles, LoadAllTakesEveryReadableConversationFile) {
  auto dir = messagingDir("loadall");
  const auto dm = dir / "dm";
  ASSERT_TRUE(saveDMs(dir.string(), "PeerOne", {msg("PeerOne", "hi")}));
  ASSERT_TRUE(saveDMs(dir.string(), "PeerTwo", {msg("me", "a"), msg("PeerTwo", "b")}));
  put(dm / "Broken.json", "[{");
  put(dm / "notes.txt", "[]");
  put(dm / ".json", "[]");
  fs::create_directories(dm / "Folder.json");
  auto all = loadAllDMs(dir.string());
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("PeerOne").at(0).Message, "hi");
  EXPECT_EQ(all->at("PeerTwo").size(), 2u);

  auto none = loadAllDMs(messagingDir("nodm").parent_path().string() + "/does-not-exist");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noFolder = messagingDir("nofolder");
  fs::remove(noFolder / "dm");
  EXPECT_TRUE(loadAllDMs(noFolder.string()).value().empty());
}

TEST(DMFiles, MessagesKeepTheirFlagsOnlyWhileSetAndRoundTrip) {
  auto dir = messagingDir("flags");
  DMMessage plain = msg("A", "plain");
  DMMessage gone = msg("A", "");
  gone.Deleted = true;
  DMMessage both = msg("A", "again");
  both.Edited = true;
  both.Deleted = true;
  ASSERT_TRUE(saveDMs(dir.string(), "P", {plain, gone, both}));
  const auto path = dir / "dm" / "P.json";
  EXPECT_EQ(modeOf(path), 0600u);
  auto doc = json::parse(file::read_file(path).value()).value();
  EXPECT_FALSE(doc[0].contains("edited"));
  EXPECT_FALSE(doc[0].contains("deleted"));
  EXPECT_EQ(doc[1]["message"], "");
  EXPECT_EQ(doc[1]["deleted"], true);
  EXPECT_FALSE(doc[1].contains("edited"));
  auto back = loadDMs(dir.string(), "P").value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Timestamp, plain.Timestamp);
  EXPECT_TRUE(back[2].Edited && back[2].Deleted);
  EXPECT_EQ(file::read_file(path).value().substr(0, 6), "[\n  {\n");
}

TEST(DMFiles, MissingFilesAreEmptyAndBrokenOnesAreErrors) {
  auto dir = messagingDir("small");
  EXPECT_TRUE(loadDMs(dir.string(), "Nobody").value().empty());
  EXPECT_TRUE(loadAcceptedPeers(dir.string()).value().empty());
  EXPECT_TRUE(loadLastSeenCounts(dir.string()).value().empty());
  EXPECT_TRUE(deleteDMs(dir.string(), "Nobody"));

  put(dir / "accepted_peers.json", "not json");
  put(dir / "dm_last_seen.json", "{\"p\": \"three\"}");
  put(dir / "dm" / "Bad.json", "{\"from\": 1}");
  EXPECT_FALSE(loadAcceptedPeers(dir.string()));
  EXPECT_FALSE(loadLastSeenCounts(dir.string()));
  EXPECT_FALSE(loadDMs(dir.string(), "Bad"));

  ASSERT_TRUE(saveAcceptedPeers(dir.string(), {"b", "a"}));
  ASSERT_TRUE(saveLastSeenCounts(dir.string(), {{"z", 2}, {"a", 1}}));
  EXPECT_EQ(loadAcceptedPeers(dir.string()).value(), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(file::read_file(dir / "dm_last_seen.json").value(), "{\n  \"a\": 1,\n  \"z\": 2\n}");
  EXPECT_EQ(modeOf(dir / "accepted_peers.json"), 0600u);
  EXPECT_EQ(modeOf(dir / "dm_last_seen.json"), 0600u);
}

// Many writers append at once: every one of them is on disk when the last save returns,
// in the order memory holds them, although writers share writes.
TEST(DMState, ConcurrentAppendsAllLandAndTheNewestCopyLandsLast) {
  auto n = messagingNode("appends", false);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!n->appendDM("Peer", msg("Peer", std::to_string(t) + "-" + std::to_string(i)), false)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto onDisk = loadDMs(n->dataDir, "Peer").value();
  auto inMemory = n->GetDMs("Peer");
  ASSERT_EQ(onDisk.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < onDisk.size(); ++i) EXPECT_EQ(onDisk[i].Message, inMemory[i].Message);
}

TEST(DMState, AFailedSaveTakesTheReceivedMessageBackOut) {
  auto n = messagingNode("failedsave", false);
  ASSERT_TRUE(n->appendDM("Peer", msg("Peer", "kept"), false));
  fs::remove(fs::path(n->dataDir) / "dm" / "Peer.json");
  fs::create_directories(fs::path(n->dataDir) / "dm" / "Peer.json");
  EXPECT_FALSE(n->appendDM("Peer", msg("Peer", "lost"), false));
  ASSERT_EQ(n->GetDMs("Peer").size(), 1u);
  EXPECT_FALSE(n->appendDM("Peer", msg("me", "own copy"), true));
  EXPECT_EQ(n->GetDMs("Peer").size(), 2u) << "the sender keeps its own copy";
}

TEST(DMState, AMessageIdIsStoredOnceAndReleasedWhenTheStoreFailed) {
  DMState s;
  using enum DMState::Claim;
  EXPECT_EQ(s.claim("A", "id-1", std::chrono::milliseconds(0)), Mine);
  EXPECT_EQ(s.claim("A", "id-1", std::chrono::milliseconds(20)), Busy) << "the first copy is still being stored";
  EXPECT_EQ(s.claim("B", "id-1", std::chrono::milliseconds(0)), Mine) << "ids are kept per sender";
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.release("A", "id-1", true);
  });
  EXPECT_EQ(s.claim("A", "id-1", std::chrono::seconds(5)), Stored) << "a waiting copy learns the outcome";
  later.join();
  s.release("B", "id-1", false);
  EXPECT_EQ(s.claim("B", "id-1", std::chrono::milliseconds(0)), Mine) << "a failed store may be tried again";
}

}  // namespace
}  // namespace quorvane::node
