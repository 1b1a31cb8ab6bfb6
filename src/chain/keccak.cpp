#include "chain/keccak.h"

#include <cryptopp/keccak.h>

namespace quorvane::chain {

Hash32 keccak256(ByteView data) noexcept {
  Hash32 out{};
  CryptoPP::Keccak_256 h;
  h.CalculateDigest(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 4> function_selector(std::string_view signature) noexcept {
  Hash32 h = keccak256(signature);
  return {h[0], h[1], h[2], h[3]};
}

}  // namespace quorvane::chain
