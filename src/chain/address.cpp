#include "chain/address.h"

#include <algorithm>
#include <cctype>

#include "chain/keccak.h"

namespace quorvane::chain {

std::string checksum_address(const Address& a) {
  std::string hex = to_hex(a);
  Hash32 h = keccak256(std::string_view(hex));
  for (size_t i = 0; i < hex.size(); ++i) {
    std::uint8_t nib = (i % 2 == 0) ? h[i / 2] >> 4 : h[i / 2] & 0xf;
    if (nib >= 8) hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return "0x" + hex;
}

bool is_hex_address(std::string_view text) noexcept {
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Result<Address> parse_address_strict(std::string_view text) {
  if (!is_hex_address(text)) return fail("invalid address \"{}\"", text);
  auto body = text.substr(2);
  bool has_lower = std::any_of(body.begin(), body.end(), [](char c) { return c >= 'a' && c <= 'f'; });
  bool has_upper = std::any_of(body.begin(), body.end(), [](char c) { return c >= 'A' && c <= 'F'; });
  Address a = address_from_text_lenient(text);
  if (has_lower && has_upper && checksum_address(a).substr(2) != body) {
    return fail("invalid address checksum \"{}\"", text);
  }
  return a;
}

}  // namespace quorvane::chain
