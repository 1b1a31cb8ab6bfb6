// The website protocol between real nodes: a raw test peer asks owner O for files of its
// www folder (containment, types, Base64 for binary bodies, malformed requests), then asks
// bootnode B to relay the same requests to O, and to a peer it cannot reach.
#include <gtest/gtest.h>

#include "bootnet_support.h"
#include "p2p/ids/encoding.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const char* const kHttp = "/quorvane/http/1.0.0";
const char* const kRelay = "/quorvane/httprelay/1.0.0";

Json siteRequest(const std::string& path) {
  return Json{{"method", "GET"}, {"path", path}, {"headers", Json::object()}};
}

std::string bodyBytes(const Json& answer) {
  const std::string body = answer.value("body", "");
  if (!answer.value("is_base64", false)) return body;
  auto bytes = quorvane::p2p::encoding::base64_decode(body);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

}  // namespace

TEST(WebOwner, RawRequestsDirectAndThroughTheRelay) {
  Net net;
  auto scratch = scratch_dir("web_owner");
  QNode boot = makeQNode(net, scratch, "boot", 0x03, 1, 2, true);
  QNode owner = makeQNode(net, scratch, "owner", 0x41, 1, 11);
  net.add_host("tp");
  (void)net.attach("tp", 1, 20);

  const std::string png("\x89PNG\r\n\x1a\n\x00\x01\xff", 11);
  const std::string note("caf\xe9 au lait", 12);
  writeFile(owner.data() / "www" / "index.html", "<h1>home</h1>");
  writeFile(owner.data() / "www" / "x", "x file");
  writeFile(owner.data() / "www" / "logo.PNG", png);
  writeFile(owner.data() / "www" / "pic.png", png);
  writeFile(owner.data() / "www" / "note.txt", note);
  writeFile(owner.data() / "www" / "sub" / "index.html", "sub");
  fs::create_symlink("../id.json", owner.data() / "www" / "leak");

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  owner.start(boot.addr());
  ASSERT_TRUE(owner.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << owner.dump();

  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"", 200, "<h1>home</h1>", "text/html"},
      {"/", 200, "<h1>home</h1>", "text/html"},
      {".", 200, "<h1>home</h1>", "text/html"},
      {"/../x", 200, "x file", "text/plain"},
      {"../x", 403, "Forbidden", "text/plain"},
      {"/sub", 404, "Not Found", "text/plain"},
      {"/leak", 403, "Forbidden", "text/plain"},
      {std::string("/x\0.png", 7), 403, "Forbidden", "text/plain"},
      {"/logo.PNG", 200, png, "text/plain"},
      {"/pic.png", 200, png, "image/png"},
      {"/note.txt", 200, note, "text/plain"},
  };
  const unsigned char unreachableSeed = 0x77;
  std::vector<Json> script{{{"op", "connect"}, {"addr", owner.addr()}}, {{"op", "connect"}, {"addr", boot.addr()}}};
  for (const auto& c : cases)
    script.push_back({{"op", "request"}, {"peer", owner.peerId}, {"protocol", kHttp},
                      {"payload", quorvane::json::compact(siteRequest(c.path)) + "\n"}});
  for (const auto& c : cases) {
    Json relayed = siteRequest(c.path);
    relayed["target_peer_id"] = owner.peerId;
    script.push_back({{"op", "request"}, {"peer", boot.peerId}, {"protocol", kRelay},
                      {"payload", quorvane::json::compact(relayed) + "\n"}});
  }
  // Malformed requests are closed without answer; a relay request with a bad or
  // unreachable target gets the bootnode's own answer.
  script.push_back({{"op", "request"}, {"peer", owner.peerId}, {"protocol", kHttp}, {"payload", "{not json\n"}});
  script.push_back({{"op", "request"}, {"peer", owner.peerId}, {"protocol", kHttp},
                    {"payload", "{\"path\":\"" + std::string(2 << 20, 'a') + "\"}\n"}});
  script.push_back({{"op", "request"}, {"peer", boot.peerId}, {"protocol", kRelay},
                    {"payload", R"({"target_peer_id":"nope","method":"GET","path":"/"})"}});
  script.push_back({{"op", "request"}, {"peer", boot.peerId}, {"protocol", kRelay},
                    {"payload", R"({"target_peer_id":")" + identity(unreachableSeed).first +
                                    R"(","method":"GET","path":"/"})"}});
  script.push_back({{"op", "request"}, {"peer", owner.peerId}, {"protocol", kHttp},
                    {"payload", quorvane::json::compact(siteRequest("/x")) + "\n"}});

  auto out = runTestpeer("tp", 0x51, scratch, script, 120s);
  ASSERT_EQ(out.size(), script.size()) << owner.dump() << boot.dump();
  ASSERT_TRUE(out[0].value("ok", false)) << out[0].dump();
  ASSERT_TRUE(out[1].value("ok", false)) << out[1].dump();
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const Json& r = out[2 + round * cases.size() + i];
      SCOPED_TRACE((round ? "relayed " : "direct ") + c.path);
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      auto answer = quorvane::json::parse(r.value("reply", ""));
      ASSERT_TRUE(answer) << r.dump();
      EXPECT_EQ((*answer)["status_code"], c.status);
      EXPECT_EQ(bodyBytes(*answer), c.body);
      EXPECT_EQ((*answer)["headers"]["Content-Type"], c.type);
    }
  }
  const std::size_t tail = 2 + 2 * cases.size();
  EXPECT_EQ(out[tail].value("reply", "?"), "");
  // The 2 MiB value is cut off at the read limit: the write may fail once O resets.
  EXPECT_EQ(out[tail + 1].value("reply", ""), "") << out[tail + 1].dump();
  EXPECT_EQ(out[tail + 2].value("reply", ""), "{\"status_code\":500,\"body\":\"Invalid peer ID\"}\n");
  EXPECT_EQ(out[tail + 3].value("reply", ""), "{\"status_code\":502,\"body\":\"Failed to reach target peer\"}\n");
  auto last = quorvane::json::parse(out[tail + 4].value("reply", ""));
  ASSERT_TRUE(last) << out[tail + 4].dump();
  EXPECT_EQ((*last)["body"], "x file");  // still serving after the malformed ones
  EXPECT_TRUE(owner.waitLine("[HTTP ERROR] Failed to decode request:")) << owner.dump();
  EXPECT_TRUE(boot.waitLine("[HTTP RELAY] Successfully relayed response (status 200, IsBase64=true)")) << boot.dump();
}
