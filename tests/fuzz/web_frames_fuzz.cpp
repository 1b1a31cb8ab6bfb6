// The website protocol's frames: the request a peer sends (through the owner's and the
// relaying bootnode's handlers of a node without a host), the answer a peer sends back
// (turned into the browser's HTTP answer) and the local proxy's request head.
// Invariants: no answer ever carries a file from outside <dataDir>/www (a secret file
// beside it and a symlink to it are planted), and a peer's answer never puts a CR or LF
// of its own into the head of the HTTP answer.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "node/web/http_proxy.h"
#include "p2p/host.h"
#include "p2p/ids/encoding.h"
#include "support/mem_stream.h"
#include "support/test_node.h"

using namespace quorvane;

namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-SITE";

void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

node::Node& siteNode() {
  static auto n = [] {
    auto n = fuzz::testNode("web_frames");
    std::filesystem::path d = n->dataDir;
    put(d / "secret.txt", kSecret);
    put(d / "www" / "index.html", "<h1>home</h1>");
    put(d / "www" / "a" / "b.txt", "plain");
    put(d / "www" / "img.png", std::string("\x89PNG\r\n\x1a\n", 8));
    std::filesystem::create_symlink(d / "secret.txt", d / "www" / "link.txt");
    std::filesystem::create_directory_symlink(d, d / "www" / "up");
    return n;
  }();
  return *n;
}

void checkNoSecret(std::string_view answer) {
  static const std::string b64 = p2p::encoding::base64_encode(p2p::encoding::as_bytes(kSecret));
  if (answer.find(kSecret) != std::string_view::npos || answer.find(b64) != std::string_view::npos) std::abort();
}

void checkHead(std::string_view http) {
  auto end = http.find("\r\n\r\n");
  if (end == std::string_view::npos) std::abort();
  std::string_view head = http.substr(0, end + 2);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) std::abort();
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) std::abort();
    if (head[i] == '\0') std::abort();
  }
}

bool relaysToAPeer(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object() || !doc->contains("target_peer_id")) return false;
  const auto& t = (*doc)["target_peer_id"];
  return t.is_string() && p2p::PeerId::parse(t.get<std::string>()).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto& n = siteNode();
  static const auto peer = *p2p::PeerId::parse(fuzz::kPeerA);
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      // A relay to a valid peer opens a stream on the host, which this node has not.
      if (data[0] % 4 == 1 && relaysToAPeer(text)) break;
      p2p::JsonRequest req{.peer = peer, .remote_addr = {}, .protocol = "/fuzz", .message = text};
      auto answer = data[0] % 4 == 0 ? n.handleHTTPRequest(std::move(req)) : n.handleHTTPRelay(std::move(req));
      if (answer) {
        checkNoSecret(*answer);
        if (!json::parse(*answer)) std::abort();
      }
      break;
    }
    case 2:
      if (auto answer = json::parse(text)) checkHead(node::web::formatResponse(*answer));
      break;
    case 3:
      if (auto req = node::web::parseRequestHead(text)) {
        auto target = node::web::proxyTarget(*req);
        (void)node::web::sitePathOf(target.path);
      }
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
