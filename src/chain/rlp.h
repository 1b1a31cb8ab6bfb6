#pragma once
// RLP (recursive length prefix) encoding of byte strings and lists.
//
// The decoder is strict: it accepts only canonical encodings (no single byte below 0x80
// wrapped in a prefix, no long form for short payloads, no leading zeros in lengths) and
// requires the whole input to be one item.

#include <initializer_list>
#include <vector>

#include "chain/bytes.h"
#include "chain/u256.h"
#include "util/error.h"

namespace quorvane::chain::rlp {

struct Item {
  bool is_list = false;
  Bytes bytes;              // payload of a string item
  std::vector<Item> items;  // members of a list item

  static Item string(ByteView b) { return Item{false, Bytes(b.begin(), b.end()), {}}; }
  static Item string(std::string_view s) { return Item{false, to_bytes(s), {}}; }
  /// An unsigned integer: big-endian without leading zeros (zero is the empty string).
  static Item uint(const U256& v) { return Item{false, v.to_minimal_be_bytes(), {}}; }
  static Item list(std::vector<Item> members) { return Item{true, {}, std::move(members)}; }

  bool operator==(const Item&) const = default;
};

Bytes encode(const Item& item);

/// Decodes exactly one item spanning all of `data`. Nesting deeper than 64 is refused.
Result<Item> decode(ByteView data);

}  // namespace quorvane::chain::rlp
