#pragma once
// Byte strings, fixed-size EVM values and hexadecimal text.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane::chain {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
/// A 20-byte EVM account or contract address.
using Address = std::array<std::uint8_t, 20>;
/// A 32-byte hash (Keccak-256 digest, transaction hash, log topic).
using Hash32 = std::array<std::uint8_t, 32>;

/// Lower-case hexadecimal, optionally with a "0x" prefix.
std::string to_hex(ByteView bytes, bool prefix = false);
inline std::string to_hex0x(ByteView bytes) { return to_hex(bytes, true); }

/// Strict decoding: an optional "0x"/"0X" prefix, then an even number of hexadecimal
/// digits. Errors read "invalid hex character 'z'" or "odd length hex string".
Result<Bytes> from_hex(std::string_view text);

/// A 32-byte value from exactly 64 hexadecimal digits (prefix optional).
Result<Hash32> hash_from_hex(std::string_view text);

/// The lenient address rule used for every address argument the node passes on: a
/// leading "0x"/"0X" is dropped, an odd-length text gets a "0" in front, hexadecimal
/// pairs are decoded up to the first pair that is not valid, and the bytes decoded so far
/// are placed right-aligned in the 20 bytes (zeros in front, or only the last 20).
/// Checksum case is ignored. Never fails: empty text is the all-zero address.
Address address_from_text_lenient(std::string_view text);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace quorvane::chain
