// File transfer: the received-name rules, fresh names, the folder maps, and transfers
// between loopback hosts (direct, relayed, and a table of malformed streams).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/files.h"
#include "p2p/json_stream.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

TEST(FileNames, ReceivedNamesKeepOnlyASafeLastElement) {
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"a.txt", "a.txt"},       {"a/b/c.txt", "c.txt"},     {"../../x", "x"},
      {"a/b\\c.txt", "c.txt"},  {"..\\..\\evil.exe", "evil.exe"}, {"filemap.json", "filemap.json"},
      {"COM10", "COM10"},       {"console.txt", "console.txt"},   {"na:me.txt", "na:me.txt"},
  };
  for (const auto& [in, out] : kept) {
    SCOPED_TRACE(in);
    auto got = safeReceivedName(in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, out);
  }
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/", "x/..", "CON", "con.txt", "Nul", "COM1", "lpt9.log", "a\nb", "tab\there",
                          std::string("nul\0x", 5)}) {
    SCOPED_TRACE(bad);
    auto got = safeReceivedName(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid file name");
  }
}

TEST(FileNames, TakenNamesAndTheMapNameGetNumberedOnes) {
  EXPECT_EQ(numberedName("a.txt", 1), "a (1).txt");
  EXPECT_EQ(numberedName("a.tar.gz", 2), "a.tar (2).gz");
  EXPECT_EQ(numberedName(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(numberedName("plain", 3), "plain (3)");

  const fs::path dir = freshDir("fresh-names");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto f = createFreshFile(dir, "a.txt", 0644);
    ASSERT_TRUE(f);
    ::close(f->fd);
    names.push_back(f->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "a (1).txt", "a (2).txt"}));
  auto map = createFreshFile(dir, kFileMapName, 0644);
  ASSERT_TRUE(map);
  ::close(map->fd);
  EXPECT_EQ(map->name, "filemap (1).json");
  EXPECT_FALSE(fs::exists(dir / kFileMapName));
}

TEST(FreshFile, UnnamedFileAppearsOnlyWhenNamedAndNeverReplaces) {
  const fs::path dir = freshDir("unnamed-files");
  auto taken = createFreshFile(dir, "a.txt", 0644);
  ASSERT_TRUE(taken);
  ASSERT_EQ(::write(taken->fd, "old", 3), 3);
  ::close(taken->fd);

  auto fd = createUnnamedFile(dir, 0644);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  auto count = [&] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };
  EXPECT_EQ(count(), 1);  // written, not yet there
  auto name = nameUnnamedFile(*fd, dir, "a.txt");
  ::close(*fd);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "a (1).txt");
  EXPECT_EQ(file::read_file(dir / "a.txt").value(), "old");
  EXPECT_EQ(file::read_file(dir / "a (1).txt").value(), "new");

  // One closed without a name leaves nothing; the map's own name is never taken.
  auto dropped = createUnnamedFile(dir, 0644);
  ASSERT_TRUE(dropped);
  ::close(*dropped);
  EXPECT_EQ(count(), 2);
  auto map = createUnnamedFile(dir, 0644);
  ASSERT_TRUE(map);
  EXPECT_EQ(nameUnnamedFile(*map, dir, kFileMapName).value(), "filemap (1).json");
  ::close(*map);
}

TEST(FileMap, ConcurrentSavesKeepEveryEntryAndBadMapsCountAsEmpty) {
  const fs::path dir = freshDir("file-map");
  EXPECT_FALSE(getFileNameFromMapping(dir, "x"));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(saveFileMapping(dir, fmt::format("{}-{}", t, i), fmt::format("f{}", i)));
    });
  for (auto& w : writers) w.join();
  auto map = json::parse(file::read_file(dir / kFileMapName).value()).value();
  EXPECT_EQ(map.size(), 80u);
  EXPECT_EQ(getFileNameFromMapping(dir, "7-9"), "f9");
  EXPECT_EQ(fs::status(dir / kFileMapName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(removeFileMapping(dir, "7-9"));
  EXPECT_FALSE(getFileNameFromMapping(dir, "7-9"));

  ASSERT_TRUE(file::write_file_atomic(dir / kFileMapName, "{broken", 0600));
  EXPECT_FALSE(getFileNameFromMapping(dir, "0-0"));
  ASSERT_TRUE(saveFileMapping(dir, "new", "n.txt"));
  EXPECT_EQ(getFileNameFromMapping(dir, "new"), "n.txt");
}

TEST(FileWire, HeadersDecodeOnlyWithTheirTypes) {
  auto h = parseFileTransferHeader(R"({"from":"p","file_id":"i","file_name":"n","file_size":12,"mime_type":"m"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->fileSize, 12);
  EXPECT_EQ(json::compact(fileTransferHeaderJson(*h)),
            R"({"from":"p","file_id":"i","file_name":"n","file_size":12,"mime_type":"m"})");
  for (const char* bad : {"[]", "not json", R"({"file_size":"12"})", R"({"file_size":-1})", R"({"file_size":1.5})",
                          R"({"file_name":3})", R"({"file_size":18446744073709551615})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseFileTransferHeader(bad));
  }
  auto r = parseFileRelayHeader(R"({"target_peer_id":"t","from":"f","file_size":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "t");
  EXPECT_FALSE(parseFileRelayHeader(R"({"target_peer_id":7})"));

  const std::uint8_t max[4] = {0xff, 0xff, 0xff, 0xff};
  const std::uint8_t cap[4] = {0x00, 0x01, 0x00, 0x00};
  const std::uint8_t over[4] = {0x00, 0x01, 0x00, 0x01};
  EXPECT_FALSE(headerLength(max));
  EXPECT_EQ(headerLength(cap), kMaxFileHeader);
  EXPECT_FALSE(headerLength(over));
  EXPECT_EQ(frameHeader("ab"), std::string("\0\0\0\2ab", 6));
  EXPECT_EQ(fileMarker("id", "a:b.txt", 10, "text/plain"), "[FILE:id:a:b.txt:10:text/plain]");
}

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

fs::path inbox(const Node& receiver, const Node& sender) {
  return fs::path(receiver.dataDir) / "receivedfiles" / sender.PeerID();
}

// Every file of a folder, map excluded: name -> content.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != kFileMapName) out[it->path().filename().string()] = file::read_file(it->path()).value();
  return out;
}

class FileTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    a = messagingNode("files-a");
    b = messagingNode("files-b");
    serve(b, proto::kFileTransfer, &Node::handleFileTransfer);
    connectNodes(*a, *b);
  }
  Status send(const std::string& id, const std::string& name, const std::string& data,
              std::int64_t size = -1) {
    return a->SendFileTransfer(Context::background().with_timeout(20s), b->PeerID(), id, name,
                               size < 0 ? static_cast<std::int64_t>(data.size()) : size, "application/x-test", data);
  }
  std::shared_ptr<Node> a, b;
};

TEST_F(FileTransfer, DirectFileArrivesWholeMappedAndInTheConversation) {
  const std::string data = randomBytes(3 << 20);
  ASSERT_TRUE(send("id-1", "dir/report.bin", data));
  EXPECT_EQ(filesIn(inbox(*b, *a)), (std::map<std::string, std::string>{{"report.bin", data}}));
  EXPECT_EQ(getFileNameFromMapping(inbox(*b, *a), "id-1"), "report.bin");
  auto conv = b->GetDMs(a->PeerID());
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].Nick, "File");
  EXPECT_EQ(conv[0].Message, "[FILE:id-1:report.bin:" + std::to_string(data.size()) + ":application/x-test]");

  // A second file of that name keeps the first, and each ID keeps its own content.
  ASSERT_TRUE(send("id-2", "report.bin", "second"));
  ASSERT_TRUE(send("id-3", "filemap.json", "{not a map"));
  auto files = filesIn(inbox(*b, *a));
  EXPECT_EQ(files["report.bin"], data);
  EXPECT_EQ(files["report (1).bin"], "second");
  EXPECT_EQ(files["filemap (1).json"], "{not a map");
  EXPECT_EQ(getFileNameFromMapping(inbox(*b, *a), "id-2"), "report (1).bin");
  EXPECT_EQ(getFileNameFromMapping(inbox(*b, *a), "id-1"), "report.bin");
  EXPECT_EQ(b->GetDMs(a->PeerID()).back().Message, "[FILE:id-3:filemap.json:10:application/x-test]");
}

TEST_F(FileTransfer, RefusalsReachTheSenderAndLeaveNothingBehind) {
  auto mismatch = send("short", "short.txt", std::string(10, 'x'), 20);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "file not delivered: size mismatch");
  auto longer = send("long", "long.txt", std::string(20, 'x'), 10);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "file not delivered: size mismatch");
  auto badName = send("bad", "..", "x");
  ASSERT_FALSE(badName);
  EXPECT_EQ(badName.error().message(), "file not delivered: invalid file name");

  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingMessages = true}));
  auto blocked = send("big", "big.bin", randomBytes(2 << 20));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "file not delivered: blocked by privacy settings");

  EXPECT_TRUE(filesIn(inbox(*b, *a)).empty());
  EXPECT_FALSE(getFileNameFromMapping(inbox(*b, *a), "short"));
  EXPECT_FALSE(getFileNameFromMapping(inbox(*b, *a), "long"));
  EXPECT_TRUE(b->GetDMs(a->PeerID()).empty());
}

// Raw streams a faulty or hostile peer could send: each is answered with a refusal,
// writes nothing outside the sender's folder and leaves no file.
TEST_F(FileTransfer, MalformedStreamsAreRefused) {
  auto header = [&](const std::string& from, const std::string& name, std::int64_t size) {
    return frameHeader(json::compact(fileTransferHeaderJson(
        {.from = from, .fileId = "i-" + name, .fileName = name, .fileSize = size, .mimeType = "x"})));
  };
  const std::string me = a->PeerID();
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;  // empty: any refusal
  };
  const std::vector<Case> cases = {
      {"length 0xFFFFFFFF", std::string("\xff\xff\xff\xff", 4) + "{}", "header exceeds 65536 bytes"},
      {"header over 64 KiB", frameHeader(std::string(70000, ' ')), "header exceeds 65536 bytes"},
      {"two bytes", std::string("\0\0", 2), "unexpected EOF"},
      {"invalid JSON", frameHeader("{nope") + "data", ""},
      {"forged from", header(randomPeer(), "f.txt", 1) + "x", "invalid sender"},
      {"from not a peer", header("someone", "f.txt", 1) + "x", "invalid sender"},
      {"parent steps only", header(me, "..", 1) + "x", "invalid file name"},
      {"empty name", header(me, "", 1) + "x", "invalid file name"},
      {"device name", header(me, "CON", 1) + "x", "invalid file name"},
      {"newline", header(me, "a\nb.txt", 1) + "x", "invalid file name"},
      {"size 10, 20 bytes", header(me, "ten.txt", 10) + std::string(20, 'y'), "size mismatch"},
      {"size 20, 10 bytes", header(me, "twenty.txt", 20) + std::string(10, 'y'), "size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto ctx = Context::background().with_timeout(10s);
    auto s = a->host->new_stream(ctx, b->host->id(), {proto::kFileTransfer});
    ASSERT_TRUE(s);
    (void)s->write(ctx, c.bytes);
    (void)s->close_write();
    auto reply = p2p::read_json_text(ctx, *s);
    ASSERT_TRUE(reply) << reply.error().message();
    auto ack = parseAck(*reply).value();
    EXPECT_FALSE(ack.success);
    if (!c.error.empty()) {
      EXPECT_EQ(ack.error, c.error);
    }
  }
  // Folder parts are dropped: "../../x" lands as "x" inside the sender's folder.
  auto ctx = Context::background().with_timeout(10s);
  auto s = a->host->new_stream(ctx, b->host->id(), {proto::kFileTransfer});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(ctx, header(me, "../../x", 2) + "ok"));
  ASSERT_TRUE(s->close_write());
  EXPECT_TRUE(parseAck(p2p::read_json_text(ctx, *s).value()).value().success);

  EXPECT_EQ(filesIn(inbox(*b, *a)), (std::map<std::string, std::string>{{"x", "ok"}}));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(b->dataDir)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"dm", "receivedfiles"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(b->dataDir) / "receivedfiles"), fs::directory_iterator{}), 1);
  EXPECT_TRUE(json::parse(file::read_file(inbox(*b, *a) / kFileMapName).value()));
}

// A and B each connected only to their bootnode, which serves the file relay.
struct RelayNet {
  explicit RelayNet(const std::string& name)
      : a(messagingNode(name + "-a")), b(messagingNode(name + "-b")), boot(makeNode(name + "-boot", true)) {
    serve(b, proto::kFileTransfer, &Node::handleFileTransfer);
    serve(boot, proto::kFileRelay, &Node::handleFileRelay);
    trustBootnode(*a, *boot);
    trustBootnode(*b, *boot);
    connectNodes(*a, *boot);
    connectNodes(*boot, *b);
  }
  std::shared_ptr<Node> a, b, boot;
};

TEST(FileRelay, BootnodeCarriesFilesAndPassesTheTargetsAnswerOn) {
  RelayNet net("relay");
  auto& [a, b, boot] = net;
  auto relay = [&](const std::string& target, const std::string& id, const std::string& data) {
    return a->sendFileViaBootnode(Context::background().with_timeout(20s), target, id, "r.bin",
                                  static_cast<std::int64_t>(data.size()), "x", data);
  };
  const std::string data = randomBytes(5 << 20);
  ASSERT_TRUE(relay(b->PeerID(), "r-1", data));
  // The bootnode vouches for the author: the file is filed under A, not the bootnode.
  EXPECT_EQ(filesIn(inbox(*b, *a)), (std::map<std::string, std::string>{{"r.bin", data}}));

  auto badTarget = relay("not-a-peer", "r-2", "x");
  ASSERT_FALSE(badTarget);
  EXPECT_EQ(badTarget.error().message(), "relay failed: invalid target peer ID");

  // Judged against the author the bootnode vouches for, not against the bootnode.
  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingMessages = true, .AllowedMessagePeers = {boot->PeerID()}}));
  auto blocked = relay(b->PeerID(), "r-3", randomBytes(1 << 20));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "relay failed: blocked by privacy settings");
  ASSERT_TRUE(b->SetPrivacySettings({.BlockIncomingMessages = true, .AllowedMessagePeers = {a->PeerID()}}));
  EXPECT_TRUE(relay(b->PeerID(), "r-4", "allowed"));
  EXPECT_EQ(filesIn(inbox(*b, *a)).size(), 2u);
}

// The relay carries the stated size and no more: a sender that goes on past it, or ends
// short of it, is refused by the bootnode, even by a target that would take anything.
TEST(FileRelay, OnlyTheStatedSizeIsCarried) {
  RelayNet net("relay-size");
  auto& [a, b, boot] = net;
  std::atomic<std::size_t> reached{0};
  ASSERT_TRUE(b->host->set_stream_handler(proto::kFileTransfer, [&](p2p::Stream s) {
    auto all = s.read_all(Context::background().with_timeout(10s), 64 << 20);
    reached += all ? all->size() : 0;
    (void)s.write(Context::background().with_timeout(5s), ackLine(true));
    (void)s.close();
  }));
  const auto header = [&](std::int64_t size) {
    return frameHeader(json::compact(fileRelayHeaderJson(
        {.target = b->PeerID(), .file = {.from = a->PeerID(), .fileId = "s", .fileName = "s.bin", .fileSize = size}})));
  };
  struct Case {
    const char* label;
    std::int64_t stated;
    std::size_t sent;
  };
  for (const Case& c : {Case{"past the size", 5, 4 << 20}, Case{"short of it", 20, 10}}) {
    SCOPED_TRACE(c.label);
    reached = 0;
    auto ctx = Context::background().with_timeout(20s);
    auto s = a->host->new_stream(ctx, boot->host->id(), {proto::kFileRelay});
    ASSERT_TRUE(s);
    (void)s->write(ctx, header(c.stated) + std::string(c.sent, 'z'));
    (void)s->close_write();
    auto reply = p2p::read_json_text(ctx, *s);
    ASSERT_TRUE(reply) << reply.error().message();
    auto ack = parseAck(*reply).value();
    EXPECT_FALSE(ack.success);
    EXPECT_EQ(ack.error, "size mismatch");
  }
  // What reached the target is at most the headers and the stated bytes, never the 4 MiB.
  EXPECT_LT(reached.load(), std::size_t{1} << 20);
}

TEST(FileTransferFallback, NoDirectStreamGoesThroughTheBootnodeAndABootnodeDoesNot) {
  RelayNet net("fallback");
  auto& [a, b, boot] = net;
  // A knows no address of B: the direct open fails and the relay carries the file.
  ASSERT_TRUE(a->SendFileTransfer(Context::background().with_timeout(20s), b->PeerID(), "f-1", "via.txt", 3, "x",
                                  "abc"));
  EXPECT_EQ(filesIn(inbox(*b, *a)), (std::map<std::string, std::string>{{"via.txt", "abc"}}));

  auto fromBoot = boot->SendFileTransfer(Context::background().with_timeout(5s), randomPeer(), "f-2", "n", 1, "x", "z");
  ASSERT_FALSE(fromBoot);
  EXPECT_TRUE(fromBoot.error().message().starts_with("failed to connect to peer: ")) << fromBoot.error().message();
}

}  // namespace
}  // namespace quorvane::node
