// The file-transfer frame (4-byte length, JSON header, data) through the receiving and
// relaying stream handlers of a node without a host, over a stream split at
// fuzzer-chosen places. Every stream gets exactly one ack line, and nothing is written
// outside the data folder's receivedfiles/<peer ID>/ and dm/ (the folder is checked; a
// bootnode may deliver for any peer).

#include <cstdlib>
#include <filesystem>
#include <string>

#include "node/messaging/dm_wire.h"
#include "node/messaging/files.h"
#include "support/mem_stream.h"
#include "support/test_node.h"

using namespace quorvane;

namespace {

void checkFolder(const node::Node& n) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(n.dataDir)) {
    auto name = e.path().filename().string();
    if (name != "receivedfiles" && name != "dm") std::abort();
  }
  if (fs::exists(fs::path(n.dataDir) / "receivedfiles"))
    for (const auto& e : fs::directory_iterator(fs::path(n.dataDir) / "receivedfiles"))
      if (!p2p::PeerId::parse(e.path().filename().string())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto n = fuzz::testNode("file_frame");
  static const auto peerA = *p2p::PeerId::parse(fuzz::kPeerA);
  static const auto boot = *p2p::PeerId::parse(fuzz::kPeerC);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  const int mode = static_cast<unsigned char>(in[0]) % 3;
  in.remove_prefix(1);
  auto chunks = fuzz::takeChunks(in);
  // The direct protocol from the author itself or from a bootnode delivering, or the relay.
  auto stream = fuzz::memStream(std::string(in), chunks, mode == 1 ? boot : peerA);
  if (mode == 2) {
    n->handleFileRelay(std::move(stream));
  } else {
    n->handleFileTransfer(std::move(stream));
  }
  auto answer = fuzz::takeWritten();
  if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) std::abort();
  if (!node::parseAck(std::string_view(answer).substr(0, answer.size() - 1))) std::abort();
  checkFolder(*n);
  fuzz::clearDataDir(*n);
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
