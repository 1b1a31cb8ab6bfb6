#pragma once
// Keccak-256 as the EVM uses it (the original Keccak padding, not FIPS-202 SHA3-256).

#include <string_view>

#include "chain/bytes.h"

namespace quorvane::chain {

Hash32 keccak256(ByteView data) noexcept;
inline Hash32 keccak256(std::string_view text) noexcept {
  return keccak256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// The 4-byte function selector of a canonical signature, e.g. "transfer(address,uint256)".
std::array<std::uint8_t, 4> function_selector(std::string_view signature) noexcept;

}  // namespace quorvane::chain
