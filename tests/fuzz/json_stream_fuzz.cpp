// The one-JSON-value reader over a stream split at fuzzer-chosen places: values are read
// one after another until the stream fails, each under a limit the input chooses. A value
// returned is the stream's next bytes (leading whitespace dropped), never longer than the
// limit, and the reader never reads past its end.

#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/json_stream.h"
#include "support/mem_stream.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto chunks = fuzz::takeChunks(in);
  std::size_t limit = p2p::kMaxJsonMessage;
  if (!in.empty()) {
    // 0: the real cap; otherwise a small one, so the limit check is reached.
    unsigned char l = static_cast<unsigned char>(in[0]);
    if (l != 0) limit = l;
    in.remove_prefix(1);
  }
  auto stream = fuzz::memStream(std::string(in), chunks, p2p::PeerId());
  std::size_t consumed = 0;
  for (int i = 0; i < 64; ++i) {
    auto text = p2p::read_json_text(Context::background(), stream, limit);
    if (!text) break;
    if (text->size() > limit) std::abort();
    auto at = in.find(*text, consumed);
    if (at == std::string_view::npos) std::abort();
    if (in.substr(consumed, at - consumed).find_first_not_of(" \t\r\n") != std::string_view::npos) std::abort();
    consumed = at + text->size();
    (void)json::parse(*text);
    (void)json::parse_record(*text);
  }
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
