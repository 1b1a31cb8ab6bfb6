// The administrator's "update" at a bootnode running from a copy of the program, against
// a local HTTPS update server: a download whose signature does not match is refused with
// the bootnode's own error and the bootnode keeps running; a signed one is answered
// first, then the bootnode restarts into it with its arguments and keeps the manifest.
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../unit/node_base/test_servers.h"
#include "bootnet_support.h"
#include "p2p/ids/encoding.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_sha256(), nullptr);
  return quorvane::p2p::encoding::hex_encode(std::span<const std::uint8_t>(d, len));
}

std::string signedManifest(const quorvane::p2p::Ed25519PrivateKey& key, const std::string& version,
                           const std::string& program) {
  const std::string digest = sha256Hex(program);
  const std::string message = version + "\n" + digest;
  auto sig = *quorvane::p2p::ed25519_sign(
      key.seed(), std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  return fmt::format(R"({{"version":"{}","sha256":"{}","signature":"{}"}})", version, digest,
                     quorvane::p2p::encoding::base64_encode(sig));
}

}  // namespace

TEST(AdminUpdate, RefusedDownloadKeepsTheBootnodeSignedOneRestartsIt) {
  Net net;
  auto scratch = scratch_dir("admin_update");
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);

  // The bootnode runs in the scenario's namespace (198.18.1.1 for the test peer), where
  // the update server listens on loopback.
  const fs::path app = scratch / "app";
  fs::create_directories(app / "data");
  const fs::path exe = app / "quorvane";
  fs::copy_file(quorvane_bin(), exe);
  fs::permissions(exe, fs::perms(0755));
  auto [bootId, bootPriv] = identity(0x80);
  writeFile(app / "data" / "id.json", quorvane::json::compact(Json{{"priv_key", bootPriv}}));
  fs::permissions(app / "data" / "id.json", fs::perms::owner_read | fs::perms::owner_write);
  const unsigned char adminSeed = 0x81;

  // The signed program records its arguments and ends.
  const fs::path argsFile = scratch / "args.txt";
  const std::string program = "#!/bin/sh\necho \"$@\" > " + argsFile.string() + "\n";
  auto key = *quorvane::p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 9));
  auto other = *quorvane::p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, 10));
  std::string manifest = signedManifest(other, "1.0.0.2", program);  // signed by the wrong key
  auto cert = quorvane::node::testing::makeSelfSignedCert(scratch);
  quorvane::node::testing::HttpsFake server(cert, [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/apps/version.json") return res.set_content(manifest, "application/json");
    if (req.path == "/apps/quorvane.exe") return res.set_content(program, "application/octet-stream");
    res.status = 404;
  });

  std::map<std::string, std::string> env{{"QUORVANE_UPDATE_SERVER", "https://" + server.hostPort()},
                                         {"QUORVANE_CA_FILE", cert.certFile.string()},
                                         {"QUORVANE_UPDATE_PUBLIC_KEY", quorvane::p2p::encoding::base64_encode(key.public_key())},
                                         {"QUORVANE_ADMIN_PEER_ID", identity(adminSeed).first},
                                         {"QUORVANE_NAT_PORT_MAPPING", "false"},
                                         {"QUORVANE_TEST_REACHABILITY", "1"},
                                         {"QUORVANE_DISCOVERY_DOMAIN", ""}};
  Proc boot("boot", "",
            {exe.string(), "-datadir", app.string(), "-listenport", std::to_string(kPort), "-proxy", "0", "-bnode",
             "-no-webview"},
            env);
  ASSERT_TRUE(boot.wait_line("[ADMIN] Bootnode started successfully", 30s));
  const std::string bootAddr = "/ip4/198.18.1.1/tcp/" + std::to_string(kPort) + "/p2p/" + bootId;
  auto update = [&] {
    auto answers = runTestpeer("tp", adminSeed, scratch,
                               {Json{{"op", "connect"}, {"addr", bootAddr}},
                                Json{{"op", "request"}, {"peer", bootId}, {"protocol", "/quorvane/admin/1.0.0"},
                                     {"payload", R"({"action":"update"})" "\n"}}});
    if (answers.size() != 2) return Json{{"answers", answers.size()}};
    auto v = quorvane::json::parse(answers[1].value("reply", ""));
    return v && v->is_object() ? *v : Json{{"unparsed", answers[1]}};
  };

  auto refusedUpdate = update();
  EXPECT_EQ(refusedUpdate.value("success", true), false) << refusedUpdate;
  EXPECT_NE(refusedUpdate.value("error", "").find("update verification failed"), std::string::npos) << refusedUpdate;
  EXPECT_FALSE(fs::exists(exe.string() + ".new"));
  EXPECT_TRUE(boot.running());
  EXPECT_TRUE(boot.wait_line("[ADMIN] Update failed: ", 5s));

  manifest = signedManifest(key, "1.0.0.2", program);
  EXPECT_EQ(update(), (Json{{"success", true}, {"message", "update downloaded, restarting"}}));
  EXPECT_TRUE(boot.wait_exit(15s).has_value()) << "old process did not exit";
  EXPECT_TRUE(eventually([&] { return readFile(argsFile).find("-bnode") != std::string::npos; }, 15s))
      << readFile(argsFile);
  EXPECT_NE(readFile(argsFile).find("-datadir " + app.string()), std::string::npos) << readFile(argsFile);
  EXPECT_EQ(readFile(exe), program);
  EXPECT_EQ(readFile(app / "data" / "version.json"), manifest);
}
