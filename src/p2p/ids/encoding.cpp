#include "p2p/ids/encoding.h"

#include <array>

namespace quorvane::p2p::encoding {

namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A reverse table for an alphabet: -1 for characters outside it.
struct Reverse {
  std::array<int, 256> v{};
  constexpr explicit Reverse(std::string_view alphabet) {
    v.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  constexpr int operator[](char c) const { return v[static_cast<unsigned char>(c)]; }
};

constexpr Reverse kBase58Rev(kBase58);
constexpr Reverse kBase64Rev(kBase64);
constexpr Reverse kBase64UrlRev(kBase64Url);

std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) return fmt::format("\\x{:02x}", u);
  return std::string(1, c);
}

std::string encode64(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = data[i] << 16;
    if (rest == 2) n |= data[i + 1] << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes base64 in quads. `require_pad`: the text must be whole quads with "="
// filling the last one. Positions in errors count the raw input, as Go's decoder does.
Result<Bytes> decode64(std::string_view text, const Reverse& rev, bool require_pad, bool skip_newlines) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;       // sextets in the current quad
  int pads = 0;       // "=" seen
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (skip_newlines && (c == '\r' || c == '\n')) continue;
    if (c == '=') {
      // Padding may only complete a quad that already holds two or three sextets.
      if (have < 2) return fail("illegal base64 data at input byte {}", i);
      ++pads;
      ++have;
      if (have == 4) {
        ++i;
        break;
      }
      continue;
    }
    if (pads > 0) return fail("illegal base64 data at input byte {}", i);
    int v = rev[c];
    if (v < 0) return fail("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (pads > 0) {
    // A padded quad: "xx==" gives one byte, "xxx=" two. Nothing may follow it.
    for (; i < text.size(); ++i) {
      if (skip_newlines && (text[i] == '\r' || text[i] == '\n')) continue;
      return fail("illegal base64 data at input byte {}", i);
    }
    if (have != 4) return fail("illegal base64 data at input byte {}", text.size());
    int data_sextets = 4 - pads;
    acc <<= 6 * pads;
    out.push_back(static_cast<std::uint8_t>(acc >> 16));
    if (data_sextets == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
    return out;
  }
  if (have == 0) return out;
  if (require_pad || have == 1) return fail("illegal base64 data at input byte {}", text.size());
  // Unpadded tail of two or three sextets.
  acc <<= 6 * (4 - have);
  out.push_back(static_cast<std::uint8_t>(acc >> 16));
  if (have == 3) out.push_back(static_cast<std::uint8_t>(acc >> 8));
  return out;
}

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> data) {
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  // Big-endian base-58 digits of the number, built by repeated multiply-add.
  std::vector<std::uint8_t> digits;
  digits.reserve(data.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < data.size(); ++i) {
    int carry = data[i];
    for (auto& d : digits) {
      carry += d * 256;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58[*it]);
  return out;
}

Result<Bytes> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // little-endian base-256 digits
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    int v = kBase58Rev[text[i]];
    if (v < 0) return fail("invalid base58 character '{}' at position {}", printable(text[i]), i);
    int carry = v;
    for (auto& b : bytes) {
      carry += b * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kBase32[(acc << (5 - bits)) & 31]);
  return out;
}

Result<Bytes> base32_decode(std::string_view text) {
  // Lengths that leave 1, 3 or 6 characters in the last group of eight cannot come
  // from whole bytes.
  std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return fail("invalid base32 length {}", text.size());
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return fail("invalid base32 character '{}' at position {}", printable(c), i);
    acc = ((acc << 5) | static_cast<std::uint32_t>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode64(data, kBase64, true); }
Result<Bytes> base64_decode(std::string_view text) { return decode64(text, kBase64Rev, true, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return encode64(data, kBase64Url, false); }
Result<Bytes> base64url_decode(std::string_view text) { return decode64(text, kBase64UrlRev, false, false); }

std::string hex_encode(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex length {}", text.size());
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? i : i + 1;
      return fail("invalid hex character '{}' at position {}", printable(text[at]), at);
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

void put_uvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Result<std::uint64_t> read_uvarint(std::span<const std::uint8_t> data, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos + i >= data.size()) return fail("varint truncated");
    std::uint8_t b = data[pos + i];
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (b == 0 && i > 0) return fail("varint not minimally encoded");
      pos += i + 1;
      return v;
    }
  }
  return fail("varint longer than 9 bytes");
}

}  // namespace quorvane::p2p::encoding
