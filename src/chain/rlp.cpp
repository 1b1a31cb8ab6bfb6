#include "chain/rlp.h"

namespace quorvane::chain::rlp {
namespace {

void put_length(Bytes& out, size_t len, std::uint8_t short_base) {
  if (len <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + len));
    return;
  }
  Bytes be;
  for (size_t v = len; v != 0; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(short_base + 55 + be.size()));
  out.insert(out.end(), be.begin(), be.end());
}

void encode_into(Bytes& out, const Item& item) {
  if (!item.is_list) {
    if (item.bytes.size() == 1 && item.bytes[0] < 0x80) {
      out.push_back(item.bytes[0]);
      return;
    }
    put_length(out, item.bytes.size(), 0x80);
    out.insert(out.end(), item.bytes.begin(), item.bytes.end());
    return;
  }
  Bytes payload;
  for (const auto& m : item.items) encode_into(payload, m);
  put_length(out, payload.size(), 0xc0);
  out.insert(out.end(), payload.begin(), payload.end());
}

// Parses one item at data[pos..end), advancing pos past it.
Result<Item> decode_at(ByteView data, size_t& pos, size_t end, int depth) {
  if (depth > 64) return fail("rlp: nesting too deep");
  if (pos >= end) return fail("rlp: unexpected end of input");
  std::uint8_t p = data[pos++];
  if (p < 0x80) return Item{false, Bytes{p}, {}};

  bool is_list = p >= 0xc0;
  std::uint8_t base = is_list ? 0xc0 : 0x80;
  size_t len = 0;
  if (p - base <= 55) {
    len = p - base;
  } else {
    size_t n = p - base - 55;
    if (n > sizeof(size_t) || end - pos < n) return fail("rlp: length prefix exceeds input");
    if (data[pos] == 0) return fail("rlp: non-canonical length (leading zero)");
    for (size_t i = 0; i < n; ++i) len = len << 8 | data[pos++];
    if (len <= 55) return fail("rlp: non-canonical size (long form for short payload)");
  }
  if (end - pos < len) return fail("rlp: value size exceeds available input");

  Item item;
  item.is_list = is_list;
  if (!is_list) {
    if (len == 1 && data[pos] < 0x80) return fail("rlp: non-canonical single byte");
    item.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    return item;
  }
  size_t list_end = pos + len;
  while (pos < list_end) {
    auto m = decode_at(data, pos, list_end, depth + 1);
    if (!m) return m;
    item.items.push_back(std::move(*m));
  }
  return item;
}

}  // namespace

Bytes encode(const Item& item) {
  Bytes out;
  encode_into(out, item);
  return out;
}

Result<Item> decode(ByteView data) {
  size_t pos = 0;
  auto item = decode_at(data, pos, data.size(), 0);
  if (!item) return item;
  if (pos != data.size()) return fail("rlp: {} trailing bytes after the value", data.size() - pos);
  return item;
}

}  // namespace quorvane::chain::rlp
