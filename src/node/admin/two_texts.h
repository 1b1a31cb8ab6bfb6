#pragma once
// Decoding of the small moderation messages, each an object of two text fields.

#include <array>
#include <string>
#include <string_view>

#include "node/bootnet/wire.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

/// The two text fields of a message as a typed decoder reads them (absent = empty, other
/// types an error), or the read or decode error.
inline Result<std::array<std::string, 2>> decodeTwoTexts(const Result<std::string>& text, std::string_view typeName,
                                                         std::string_view first, std::string_view second) {
  if (!text) return fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error());
  MessageFields f(*doc, typeName);
  std::array<std::string, 2> out{f.text(first), f.text(second)};
  if (!f.ok()) return fail(*f.error());
  return out;
}

}  // namespace quorvane::node
