// Self-update: version order, progress lines, restart arguments, and downloads from a
// local HTTPS fake trusted through the CA setting, with a manifest signed by a test key.

#include "node/ui/update.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../node_base/test_servers.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "p2p/ids/encoding.h"
#include "p2p/ids/keys.h"
#include "util/file.h"

namespace quorvane::node {
namespace {

namespace fs = std::filesystem;
using testing::HttpsFake;
using testing::TempDir;

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.0.2", "1.0.0.1", 1},  {"1.0.0.1", "1.0.0.2", -1}, {"1.0", "1.0.0", 0},      {"1.0.0.10", "1.0.0.9", 1},
      {"1.0.x", "1.0.0", 0},      {"", "0", 0},               {"2", "10", -1},          {"-1", "0", -1},
      {"+3", "3", 0},             {"1..2", "1.0.2", 0},       {"1.0.0.1", "1.0.0.1", 0}, {"1.2a", "1.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
  }
}

std::vector<std::int64_t> loggedPercents(std::int64_t size, std::int64_t piece) {
  std::vector<std::int64_t> out;
  std::int64_t last = -1;
  for (std::int64_t written = piece; written <= size; written += piece)
    if (auto p = progressToLog(written, size, last)) out.push_back(*p);
  return out;
}

TEST(ProgressLines, OneLinePerNewTenAndNoneWithoutASize) {
  EXPECT_EQ(loggedPercents(1000, 250), (std::vector<std::int64_t>{25, 50, 75, 100}));
  EXPECT_EQ(loggedPercents(1000, 10), (std::vector<std::int64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  EXPECT_EQ(loggedPercents(1000, 1000), (std::vector<std::int64_t>{100}));
  // Below 10 % nothing is logged.
  EXPECT_TRUE(loggedPercents(1000, 90).size() == 9u && loggedPercents(1000, 90).front() == 18);
  std::int64_t last = -1;
  EXPECT_FALSE(progressToLog(500, -1, last));
  EXPECT_FALSE(progressToLog(500, 0, last));
}

TEST(RestartArguments, DropsEverySpellingOfTheTunSwitch) {
  std::vector<std::string> args = {"-listenport", "6000", "-tun", "-tun=false", "-skip-tun", "--tun", "--tun=true"};
  EXPECT_EQ(restartArguments(args, false), (std::vector<std::string>{"-listenport", "6000", "-skip-tun"}));
  EXPECT_EQ(restartArguments(args, true), (std::vector<std::string>{"-listenport", "6000", "-skip-tun", "-tun"}));
  EXPECT_EQ(restartArguments({"-tunnel", "-datadir", "/x"}, false),
            (std::vector<std::string>{"-tunnel", "-datadir", "/x"}));
}

// The fake update server: a manifest and a program, both changeable by the test.
struct UpdateServer {
  std::mutex mu;
  std::string manifest;
  std::string program;
  int programStatus = 200;
  bool cutProgram = false;
  // While set, the program's body waits for `release` (two downloads at once).
  bool holdProgram = false;
  // While set, the body stops after its first half until cleared (an idle server).
  bool stallProgram = false;
  // Pause between pieces of the body (a slow but live server).
  std::chrono::milliseconds piecePause{0};
  std::condition_variable cv;
  std::atomic<int> programGets{0};

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    if (req.path == "/apps/version.json") {
      res.set_content(manifest, "application/json");
      return;
    }
    if (req.path != "/apps/quorvane.exe") {
      res.status = 404;
      return;
    }
    if (programStatus != 200) {
      res.status = programStatus;
      res.set_content("not here", "text/plain");
      return;
    }
    if (req.method == "GET") ++programGets;
    std::string body = program;
    bool cut = cutProgram, hold = holdProgram && req.method == "GET";
    bool stall = stallProgram && req.method == "GET";
    auto pause = piecePause;
    res.set_content_provider(body.size(), "application/octet-stream",
                             [this, body, cut, hold, stall, pause](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                               if (hold) {
                                 std::unique_lock l(mu);
                                 cv.wait_for(l, std::chrono::seconds(20), [this] { return !holdProgram; });
                               }
                               if (stall && offset > 0) {
                                 std::unique_lock l(mu);
                                 cv.wait_for(l, std::chrono::seconds(20), [this] { return !stallProgram; });
                                 return false;
                               }
                               if (stall || pause.count() > 0) {
                                 std::size_t piece = stall ? body.size() / 2 : body.size() / 8 + 1;
                                 std::this_thread::sleep_for(pause);
                                 sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                 return true;
                               }
                               std::size_t n = cut ? body.size() / 2 : body.size();
                               if (offset >= n) return false;
                               sink.write(body.data() + offset, n - offset);
                               return !cut;
                             });
  }
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::makeSelfSignedCert(dir_.path());
    server_ = std::make_unique<HttpsFake>(cert_, [this](const auto& req, auto& res) { fake_.handle(req, res); });
    key_ = *p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 7));
    auto s = std::make_shared<SystemSettings>();
    s->updateServer = "https://" + server_->hostPort();
    s->caFile = cert_.certFile.string();
    s->updatePublicKey = p2p::encoding::base64_encode(key_.public_key());
    settings_ = s;
    node_.settings = s;
    node_.dataDir = (dir_.path() / "data").string();
    fs::create_directories(node_.dataDir);
    newFile_ = file::executable_path().string() + ".new";
    fs::remove(newFile_);
  }
  void TearDown() override { fs::remove(newFile_); }

  // A manifest for `program` signed by `key`.
  std::string manifestFor(const std::string& version, const std::string& program, const p2p::Ed25519PrivateKey& key,
                          const char* extra = "") {
    auto path = dir_.path() / "program";
    EXPECT_TRUE(file::write_file_atomic(path, program));
    std::string digest = *sha256File(path);
    std::string message = version + "\n" + digest;
    auto sig = *p2p::ed25519_sign(key.seed(), std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                         message.size()));
    return fmt::format(R"({{"version":"{}","sha256":"{}","signature":"{}","releaseNotes":"notes"{}}})", version,
                       digest, p2p::encoding::base64_encode(sig), extra);
  }

  void serve(std::string manifest, std::string program) {
    std::lock_guard lock(fake_.mu);
    fake_.manifest = std::move(manifest);
    fake_.program = std::move(program);
  }

  std::string versionFile() {
    auto t = file::read_file(fs::path(node_.dataDir) / "version.json");
    return t ? *t : "";
  }

  TempDir dir_;
  testing::SelfSignedCert cert_;
  UpdateServer fake_;
  std::unique_ptr<HttpsFake> server_;
  p2p::Ed25519PrivateKey key_ = *p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 1));
  std::shared_ptr<SystemSettings> settings_;
  Node node_;
  std::string newFile_;
};

TEST_F(UpdateTest, CheckCreatesVersionFileAndComparesWithTheManifest) {
  serve(R"({"version":"1.0.0.2"})", "");
  auto out = node_.CheckForUpdates(Context::background());
  ASSERT_TRUE(out);
  EXPECT_EQ(json::compact(*out), R"({"currentVersion":"1.0.0.1","latestVersion":"1.0.0.2","releaseNotes":null,)"
                                 R"("success":true,"updateAvailable":true})");
  EXPECT_EQ(*json::parse(versionFile()), (json::Json{{"version", "1.0.0.1"}}));

  serve("<html>not json</html>", "");
  EXPECT_EQ((*node_.CheckForUpdates(Context::background()))["error"], "Unable to parse version info");

  server_.reset();  // nobody listens any more
  auto gone = *node_.CheckForUpdates(Context::background());
  EXPECT_EQ(gone["error"], "Unable to check for updates");
  EXPECT_EQ(gone["updateAvailable"], false);
}

TEST_F(UpdateTest, GoodDownloadIsKeptExecutableAndVersionFileWaitsForTheSwap) {
  node_.initializeVersion();
  std::string before = versionFile();
  std::string program(100000, 'p');
  serve(manifestFor("1.0.0.2", program, key_), program);
  ASSERT_TRUE(node_.DownloadUpdate(Context::background()));
  EXPECT_EQ(node_.GetDownloadProgress(), 100);
  EXPECT_EQ(*file::read_file(newFile_), program);
  EXPECT_EQ(fs::status(newFile_).permissions() & fs::perms::all, fs::perms(0755));
  // Not installed yet: version.json still names the running program, so a check still
  // offers the update.
  EXPECT_EQ(versionFile(), before);
  EXPECT_EQ((*node_.CheckForUpdates(Context::background()))["updateAvailable"], true);
}

TEST_F(UpdateTest, RefusedDownloadsLeaveNoProgramAndNoVersionChange) {
  node_.initializeVersion();
  std::string before = versionFile();
  std::string program(50000, 'q');
  auto other = *p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 9));
  struct Case {
    const char* name;
    std::string manifest;
    bool cut;
    int status;
    const char* error;
  } cases[] = {
      {"bad signature", manifestFor("1.0.0.2", program, other), false, 200, "bad manifest signature"},
      {"wrong digest", manifestFor("1.0.0.2", program + "x", key_), false, 200, "sha256 digest mismatch"},
      {"unsigned", R"({"version":"1.0.0.2"})", false, 200, "lacks version, sha256 or signature"},
      {"body cut", manifestFor("1.0.0.2", program, key_), true, 200, "failed to download update"},
      {"not found", manifestFor("1.0.0.2", program, key_), false, 404, "failed to download update: status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, program);
    {
      std::lock_guard lock(fake_.mu);
      fake_.cutProgram = c.cut;
      fake_.programStatus = c.status;
    }
    auto st = node_.DownloadUpdate(Context::background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().contains(c.error)) << st.error().message();
    EXPECT_FALSE(fs::exists(newFile_));
    EXPECT_EQ(versionFile(), before);
  }
}

TEST_F(UpdateTest, SecondDownloadAtOnceIsRefused) {
  std::string program(20000, 'r');
  serve(manifestFor("1.0.0.2", program, key_), program);
  {
    std::lock_guard lock(fake_.mu);
    fake_.holdProgram = true;
  }
  Status first;
  std::thread t([&] { first = node_.DownloadUpdate(Context::background()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake_.programGets == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = node_.DownloadUpdate(Context::background());
  {
    std::lock_guard lock(fake_.mu);
    fake_.holdProgram = false;
  }
  fake_.cv.notify_all();
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "update download already in progress");
  EXPECT_TRUE(first) << first.error().message();
}

TEST_F(UpdateTest, NoServerNoKeyNoUpdate) {
  settings_->updatePublicKey.clear();
  std::string program(1000, 's');
  serve(manifestFor("1.0.0.2", program, key_), program);
  auto st = node_.DownloadUpdate(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().contains("no update signing key configured"));
  EXPECT_FALSE(fs::exists(newFile_));

  settings_->updateServer.clear();
  EXPECT_EQ((*node_.CheckForUpdates(Context::background()))["error"], "Unable to check for updates");
  EXPECT_FALSE(node_.DownloadUpdate(Context::background()));
}

// The idle limit ends a download whose server stops sending, however long the whole
// download may take while bytes keep coming.
TEST_F(UpdateTest, IdleServerEndsTheDownloadButASlowOneFinishes) {
  setUpdateIdleLimit(std::chrono::milliseconds(600));
  struct Restore {
    ~Restore() { setUpdateIdleLimit(std::chrono::seconds(30)); }
  } restore;
  node_.initializeVersion();
  std::string before = versionFile();
  std::string program(64000, 'i');
  serve(manifestFor("1.0.0.2", program, key_), program);
  {
    std::lock_guard lock(fake_.mu);
    fake_.stallProgram = true;
  }
  auto start = std::chrono::steady_clock::now();
  auto st = node_.DownloadUpdate(Context::background());
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(fake_.mu);
    fake_.stallProgram = false;
  }
  fake_.cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().contains("failed to download update")) << st.error().message();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(newFile_));
  EXPECT_EQ(versionFile(), before);

  {
    std::lock_guard lock(fake_.mu);
    fake_.piecePause = std::chrono::milliseconds(200);  // nine pieces: well over the limit in all
  }
  start = std::chrono::steady_clock::now();
  auto slow = node_.DownloadUpdate(Context::background());
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(*file::read_file(newFile_), program);
}

}  // namespace
}  // namespace quorvane::node
