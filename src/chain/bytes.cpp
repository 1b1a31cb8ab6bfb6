#include "chain/bytes.h"

#include <algorithm>

namespace quorvane::chain {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view strip_prefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return text;
}

}  // namespace

std::string to_hex(ByteView bytes, bool prefix) {
  std::string out;
  out.reserve(bytes.size() * 2 + 2);
  if (prefix) out += "0x";
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

Result<Bytes> from_hex(std::string_view text) {
  text = strip_prefix(text);
  if (text.size() % 2 != 0) return fail("odd length hex string");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]);
    int lo = nibble(text[2 * i + 1]);
    if (hi < 0) return fail("invalid hex character '{}'", text[2 * i]);
    if (lo < 0) return fail("invalid hex character '{}'", text[2 * i + 1]);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<Hash32> hash_from_hex(std::string_view text) {
  auto b = from_hex(text);
  if (!b) return fail(b.error());
  if (b->size() != 32) return fail("hex string has length {}, want 64 for a 32-byte value", b->size() * 2);
  Hash32 h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

Address address_from_text_lenient(std::string_view text) {
  text = strip_prefix(text);
  std::string padded;
  if (text.size() % 2 != 0) {
    padded = "0";
    padded += text;
    text = padded;
  }
  Bytes decoded;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    decoded.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  Address a{};
  if (decoded.size() >= a.size()) {
    std::copy(decoded.end() - a.size(), decoded.end(), a.begin());
  } else {
    std::copy(decoded.begin(), decoded.end(), a.end() - decoded.size());
  }
  return a;
}

}  // namespace quorvane::chain
