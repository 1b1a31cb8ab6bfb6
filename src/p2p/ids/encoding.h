#pragma once
// Text and integer encodings of the libp2p identity formats: base58btc (peer IDs),
// RFC 4648 base32 lower case without padding (CIDs), standard and URL-safe base64,
// lower-case hex, and the unsigned varint of multiformats.
//
// Decoders never throw: every malformed input yields an Error naming what is wrong.
// All functions are pure and thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane::p2p::encoding {

using Bytes = std::vector<std::uint8_t>;

/// Views the bytes of a text without copying.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string base58_encode(std::span<const std::uint8_t> data);
/// Errors: "invalid base58 character 'c' at position N".
Result<Bytes> base58_decode(std::string_view text);

/// RFC 4648 alphabet in lower case, no padding.
std::string base32_encode(std::span<const std::uint8_t> data);
/// Accepts lower or upper case, no padding. Errors: "invalid base32 character ...",
/// "invalid base32 length N".
Result<Bytes> base32_decode(std::string_view text);

/// Standard alphabet with "=" padding (always a multiple of 4 characters).
std::string base64_encode(std::span<const std::uint8_t> data);
/// Standard alphabet; padding is required, CR and LF are skipped.
/// Errors: "illegal base64 data at input byte N".
Result<Bytes> base64_decode(std::string_view text);

/// URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> data);
/// URL-safe alphabet; padding is optional.
Result<Bytes> base64url_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> data);
/// Even length, either case. Errors: "invalid hex ...".
Result<Bytes> hex_decode(std::string_view text);

/// Appends `v` as an unsigned LEB128 varint.
void put_uvarint(Bytes& out, std::uint64_t v);

/// Reads one varint at `pos` and advances `pos` past it. Refuses encodings longer than
/// 9 bytes and non-minimal ones, as multiformats requires.
Result<std::uint64_t> read_uvarint(std::span<const std::uint8_t> data, std::size_t& pos);

}  // namespace quorvane::p2p::encoding
