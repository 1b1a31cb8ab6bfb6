// RLP items and signed transactions. The decoder accepts canonical encodings only, so
// whatever decodes encodes back to the same bytes.

#include <cstdlib>

#include "chain/rlp.h"
#include "chain/transaction.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  chain::ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto item = chain::rlp::decode(in)) {
      auto again = chain::rlp::encode(*item);
      if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
    }
  } else {
    (void)chain::recover_eip155_sender(in);
  }
  return 0;
}
