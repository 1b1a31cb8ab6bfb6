// The stores' routes, the private-peers route and the backups over a real Node without a
// host, served by a real portal server on a loopback port.

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace quorvane::portal {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class UiRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("ui_routes_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    node_.dataDir = (dir_ / "data").string();
    node_.settings = std::make_shared<node::SystemSettings>();
    browser_ = std::make_unique<WebBrowser>(WebBrowser::ForNode(node_, nullptr));
    auto s = PortalServer::Listen(*browser_, {.port = 0});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    server_->Start();
    cli_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    cli_->set_read_timeout(30);
  }
  void TearDown() override {
    server_->Stop();
    fs::remove_all(dir_);
  }

  fs::path data() const { return dir_ / "data"; }
  std::string fileText(const char* name) {
    auto t = file::read_file(data() / name);
    return t ? *t : "<missing>";
  }
  json::Json body(const httplib::Result& r) {
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200);
    return *json::parse(r->body);
  }

  fs::path dir_;
  node::Node node_;
  std::unique_ptr<WebBrowser> browser_;
  std::unique_ptr<PortalServer> server_;
  std::unique_ptr<httplib::Client> cli_;
};

TEST_F(UiRoutes, StoresAnswerDefaultsRefuseNonObjectsAndKeepWholeObjects) {
  EXPECT_EQ(body(cli_->Get("/api/profile")), (json::Json{{"success", true}, {"profile", json::Json::object()}}));
  EXPECT_EQ(body(cli_->Get("/api/notification-settings"))["settings"],
            (json::Json{{"dm", "20.mp3"}, {"privatePeerJoining", "20.mp3"}, {"tokenTransfer", "20.mp3"}}));

  EXPECT_EQ(body(cli_->Post("/api/profile", R"({"name":"Ann","zip":"1234"})", "application/json")),
            (json::Json{{"success", true}}));
  EXPECT_EQ(fileText("profile.json"), "{\n  \"name\": \"Ann\",\n  \"zip\": \"1234\"\n}");
  EXPECT_EQ(modeOf(data() / "profile.json"), 0644u);

  // Not an object: refused, the file as it was.
  for (const char* bad : {"[1,2]", "\"text\"", "{broken", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(body(cli_->Post("/api/profile", bad, "application/json")),
              (json::Json{{"success", false}, {"error", "invalid request"}}));
    EXPECT_EQ(fileText("profile.json"), "{\n  \"name\": \"Ann\",\n  \"zip\": \"1234\"\n}");
  }
  // JSON null is stored and read back as null.
  EXPECT_EQ(body(cli_->Post("/api/profile", "null", "application/json"))["success"], true);
  EXPECT_EQ(body(cli_->Get("/api/profile")), (json::Json{{"success", true}, {"profile", nullptr}}));

  // A store that cannot be decoded is an error with an empty object.
  ASSERT_TRUE(file::write_file_atomic(data() / "notification_settings.json", "{oops"));
  auto broken = body(cli_->Get("/api/notification-settings"));
  EXPECT_EQ(broken["success"], false);
  EXPECT_EQ(broken["settings"], json::Json::object());

  for (const char* path : {"/api/profile", "/api/notification-settings", "/api/window-state", "/api/private-peers",
                           "/api/upload-profile-photo"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(body(cli_->Put(path, "{}", "application/json")),
              (json::Json{{"success", false}, {"error", "method not allowed"}}));
  }
}

TEST_F(UiRoutes, WindowStateIsWrittenInFieldOrderAndTypesAreChecked) {
  EXPECT_EQ(body(cli_->Post("/api/window-state", R"({"width":1366,"height":768,"maximized":true})", "application/json")),
            (json::Json{{"success", true}}));
  EXPECT_EQ(fileText("window_state.json"), "{\n  \"maximized\": true,\n  \"width\": 1366,\n  \"height\": 768\n}");
  for (const char* bad : {R"({"width":"1366"})", R"({"maximized":1})", "[]", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(body(cli_->Post("/api/window-state", bad, "application/json"))["error"], "invalid request");
  }
}

TEST_F(UiRoutes, PrivatePeersSettingsKeepOtherKeysAndRefuseBadBodies) {
  EXPECT_EQ(body(cli_->Get("/api/private-peers")),
            (json::Json{{"success", true}, {"enabled", false}, {"peers", nullptr}, {"tunEnabled", false}}));
  ASSERT_TRUE(file::write_file_atomic(data() / "settings.json", R"({"theme":"dark","privatePeersEnabled":"true"})"));
  // A text "true" is not the switch.
  EXPECT_EQ(body(cli_->Get("/api/private-peers"))["enabled"], false);

  EXPECT_EQ(body(cli_->Post("/api/private-peers", R"({"enabled":true})", "application/json")),
            (json::Json{{"success", true}}));
  EXPECT_EQ(*json::parse(fileText("settings.json")),
            (json::Json{{"theme", "dark"}, {"privatePeersEnabled", true}, {"tunEnabled", false}}));
  EXPECT_EQ(fileText("private_peers.json"), "{\n  \"peers\": null\n}");

  const char* list = R"({"enabled":true,"tunEnabled":true,"peers":[{"address":"198.18.0.2","domain":null},"/ip4/1.2.3.4/tcp/1/p2p/X"]})";
  EXPECT_EQ(body(cli_->Post("/api/private-peers", list, "application/json"))["success"], true);
  auto got = body(cli_->Get("/api/private-peers"));
  EXPECT_EQ(got["tunEnabled"], true);
  EXPECT_EQ(got["peers"].size(), 2u);
  EXPECT_EQ((*json::parse(fileText("settings.json")))["theme"], "dark");

  auto bad = body(cli_->Post("/api/private-peers", "{not json", "application/json"));
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("invalid request: ")) << bad;
  EXPECT_EQ(body(cli_->Post("/api/private-peers", R"({"enabled":"yes"})", "application/json"))["success"], false);
  EXPECT_EQ(body(cli_->Get("/api/private-peers"))["tunEnabled"], true);
}

TEST_F(UiRoutes, ProfilePhotoIsStoredAndServedWithoutCachingOrEscaping) {
  std::string jpeg = "\xff\xd8\xff\xe0 photo bytes";
  httplib::MultipartFormDataItems items = {{"photo", jpeg, "me.jpg", "image/jpeg"}};
  auto up = cli_->Post("/api/upload-profile-photo", items);
  auto answer = body(up);
  ASSERT_EQ(answer["success"], true) << answer;
  EXPECT_FALSE(up->has_header("Access-Control-Allow-Origin"));
  std::string photoPath = answer["photoPath"];
  EXPECT_TRUE(photoPath.starts_with("/profile/profilephoto.jpg?t=")) << photoPath;

  auto got = cli_->Get(photoPath);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, jpeg);
  EXPECT_EQ(got->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/jpeg");

  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/profile/", 404},          {"/profile/other.jpg", 404}, {"/profile/..", 403},
               {"/profile/a..b", 403},       {"/profile/x%2Fy", 403},     {"/profile/x%5Cy", 403},
               {"/profile/..%2Fid.json", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cli_->Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }

  httplib::MultipartFormDataItems none = {{"picture", jpeg, "me.jpg", "image/jpeg"}};
  auto refused = body(cli_->Post("/api/upload-profile-photo", none));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("no file uploaded: "));
  auto notForm = body(cli_->Post("/api/upload-profile-photo", jpeg, "image/jpeg"));
  EXPECT_EQ(notForm["error"], "failed to parse form: request Content-Type isn't multipart/form-data");
}

// Entry names in archive order, with each entry's Unix mode.
std::vector<std::pair<std::string, unsigned>> zipEntries(const std::string& archive, bool fromMemory) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* za = nullptr;
  zip_source_t* src = nullptr;
  if (fromMemory) {
    src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  } else {
    int e = 0;
    za = zip_open(archive.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &e);
  }
  std::vector<std::pair<std::string, unsigned>> out;
  EXPECT_NE(za, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &os, &attr);
    out.emplace_back(zip_get_name(za, i, 0), (attr >> 16) & 07777);
    // Every entry decompresses with a good CRC.
    zip_file_t* f = zip_fopen_index(za, i, 0);
    EXPECT_NE(f, nullptr);
    char buf[4096];
    while (f && zip_fread(f, buf, sizeof buf) > 0) {
    }
    if (f) {
      EXPECT_EQ(zip_fclose(f), 0);
    }
  }
  zip_close(za);
  zip_error_fini(&err);
  return out;
}

TEST_F(UiRoutes, BackupHoldsProgramAndDataInOrderAndDownloadsWhole) {
  // Nothing built in this process yet.
  auto none = cli_->Get("/api/backup/download");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(none->body, "No backup available. Create a backup first.\n");

  fs::create_directories(data() / "dm");
  fs::create_directories(data() / "empty");
  ASSERT_TRUE(file::write_file_atomic(data() / "dm" / "a.json", "[]", 0600));
  ASSERT_TRUE(file::write_file_atomic(data() / "id.json", R"({"key":"secret"})", 0600));
  fs::create_symlink("/etc/passwd", data() / "link");

  EXPECT_EQ(body(cli_->Get("/api/backup/create"))["error"], "Method not allowed");
  auto made = body(cli_->Post("/api/backup/create", "", "application/json"));
  ASSERT_EQ(made["success"], true) << made;
  std::string zipPath = made["zipPath"];
  EXPECT_EQ(modeOf(zipPath), 0600u);
  EXPECT_EQ(modeOf(fs::path(zipPath).parent_path()), 0700u);

  auto entries = zipEntries(zipPath, false);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].first, file::executable_path().filename().string());
  EXPECT_EQ(entries[0].second, modeOf(file::executable_path()));
  std::vector<std::pair<std::string, unsigned>> rest(entries.begin() + 1, entries.end());
  EXPECT_EQ(rest, (std::vector<std::pair<std::string, unsigned>>{
                      {"data/dm/", modeOf(data() / "dm")},
                      {"data/dm/a.json", 0600u},
                      {"data/empty/", modeOf(data() / "empty")},
                      {"data/id.json", 0600u}}));

  auto dl = cli_->Get("/api/backup/download");
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->status, 200);
  EXPECT_EQ(dl->get_header_value("Content-Type"), "application/zip");
  EXPECT_EQ(dl->body, *file::read_file(zipPath));
  EXPECT_EQ(dl->get_header_value("Content-Disposition"),
            fmt::format("attachment; filename=\"{}\"", fs::path(zipPath).filename().string()));

  auto key = cli_->Get("/api/backup/download-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->status, 200);
  EXPECT_EQ(key->get_header_value("Content-Disposition"), "attachment; filename=\"quorvane-key-.zip\"");
  auto keyEntries = zipEntries(key->body, true);
  ASSERT_EQ(keyEntries.size(), 1u);
  EXPECT_EQ(keyEntries[0].first, "id.json");

  fs::remove(data() / "id.json");
  auto noKey = cli_->Get("/api/backup/download-key");
  ASSERT_TRUE(noKey);
  EXPECT_EQ(noKey->status, 404);
  EXPECT_EQ(noKey->body, "Identity file not found\n");
}

TEST_F(UiRoutes, BackupStatsAndOpenFolder) {
  fs::create_directories(data() / "sentfiles" / "x");
  ASSERT_TRUE(file::write_file_atomic(data() / "sentfiles" / "x" / "f", std::string(1048576, 'a')));
  ASSERT_TRUE(file::write_file_atomic(data() / "other", std::string(524288, 'b')));
  auto stats = body(cli_->Get("/api/backup/stats"));
  EXPECT_EQ(stats["success"], true);
  EXPECT_EQ(stats["dmCount"], 0);
  EXPECT_DOUBLE_EQ(stats["filesSizeMB"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(stats["dataDirSizeMB"].get<double>(), 1.5);

  // Messages of every conversation count; what is not a conversation store does not.
  auto messages = [](int n) {
    std::vector<node::DMMessage> list(n);
    for (int i = 0; i < n; ++i) list[i] = {.From = "p", .Nick = "n", .Message = fmt::format("m{}", i)};
    return list;
  };
  fs::create_directories(data() / "dm");
  ASSERT_TRUE(node::saveDMs(node_.dataDir, "12D3KooWPeerA", messages(3)));
  ASSERT_TRUE(node::saveDMs(node_.dataDir, "12D3KooWPeerB", messages(4)));
  fs::create_directories(data() / "dm" / "folder.json");
  ASSERT_TRUE(file::write_file_atomic(data() / "dm" / "notes.txt", "[{}]"));
  ASSERT_TRUE(file::write_file_atomic(data() / "dm" / "broken.json", "[{"));
  EXPECT_EQ(body(cli_->Get("/api/backup/stats"))["dmCount"], 7);
  EXPECT_EQ(stats["dataDir"], node_.dataDir);
  EXPECT_EQ(stats["binaryPath"], fs::absolute(file::executable_path()).string());

  // A recording opener in place of the file manager.
  auto record = dir_ / "opened";
  auto opener = dir_ / "opener.sh";
  {
    std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> " << record.string() << "\n";
  }
  fs::permissions(opener, fs::perms(0755));
  ::setenv("QUORVANE_FILE_OPENER", opener.c_str(), 1);
  EXPECT_EQ(body(cli_->Get("/api/backup/open-folder?target=data")), (json::Json{{"success", true}}));
  EXPECT_EQ(body(cli_->Get("/api/backup/open-folder?target=binary")), (json::Json{{"success", true}}));
  EXPECT_EQ(body(cli_->Get("/api/backup/open-folder?target=home"))["error"], "invalid target");
  // The two openers run on their own, in either order.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(file::read_file(record).value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> want = {node_.dataDir, file::executable_path().parent_path().string()};
  std::sort(want.begin(), want.end());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines() != want && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lines(), want);
  ::setenv("QUORVANE_FILE_OPENER", (dir_ / "missing-opener").c_str(), 1);
  auto failed = body(cli_->Get("/api/backup/open-folder?target=data"));
  EXPECT_EQ(failed["success"], false);
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Failed to open folder: exec: ")) << failed;
  ::unsetenv("QUORVANE_FILE_OPENER");
}

}  // namespace
}  // namespace quorvane::portal
