// The poker protocol's line reader over a stream split at fuzzer-chosen places, then the
// envelope and the payload its type names; then the same bytes through the node's poker
// stream handler (a node with a loopback host and no peers, whose tables persist from one
// input to the next, so sequences of messages reach the games manager).

#include <cstdlib>
#include <string>

#include "games/protocol.h"
#include "p2p/stream.h"
#include "node/games/manager.h"
#include "support/mem_stream.h"
#include "support/test_node.h"

using namespace quorvane;

namespace quorvane::node {
// Defined with the poker stream handler; the reader has no header of its own.
Result<std::string> readPokerLine(const Context& ctx, p2p::Stream& stream);
}  // namespace quorvane::node

namespace {

void throughTheNode(std::string_view in, const std::vector<std::size_t>& chunks) {
  static auto n = fuzz::testNode("poker_line", true);
  static const auto sender = *p2p::PeerId::parse(fuzz::kPeerA);
  static int handled = 0;
  // A fresh manager now and then, so the tables do not grow without end.
  if (++handled % 512 == 0) n->gamesManager = std::make_shared<node::games::Manager>();
  n->handlePokerMessage(fuzz::memStream(std::string(in), chunks, sender, std::string(games::PokerProtocolID)));
  (void)fuzz::takeWritten();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto chunks = fuzz::takeChunks(in);
  throughTheNode(in, chunks);
  auto stream = fuzz::memStream(std::string(in), chunks, p2p::PeerId());
  auto line = node::readPokerLine(Context::background(), stream);
  if (!line) return 0;
  if (line->find('\n') != std::string::npos || in.substr(0, line->size()) != *line) std::abort();
  auto m = games::DecodePokerMessage(*line);
  if (!m) return 0;
  namespace msg = games::msg;
  const auto& t = m->Type;
  if (t == msg::CreateTable) {
    (void)games::CreateTablePayloadFromJson(m->Payload);
  } else if (t == msg::JoinTable) {
    (void)games::JoinTablePayloadFromJson(m->Payload);
  } else if (t == msg::RequestAction || t == msg::PlayerAction) {
    (void)games::PlayerActionPayloadFromJson(m->Payload);
  } else if (t == msg::GameState || t == msg::BootnodeSync) {
    (void)games::GameStatePayloadFromText(m->Payload);
  } else if (t == msg::TablesList) {
    (void)games::TablesListFromJson(m->Payload);
  }
  // What decodes encodes to a line that decodes to the same envelope.
  auto again = games::DecodePokerMessage(games::EncodeLine(*m));
  if (!again || again->Type != m->Type || again->TableID != m->TableID || again->PlayerID != m->PlayerID ||
      again->Timestamp != m->Timestamp)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
