#pragma once
// Typed reads of decoded JSON objects for the wallet's records and messages, the way a
// typed decoder fills a record: an absent or null field keeps the zero value, a field of
// another type is an error naming the record type and the field.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node::wallet_json {

Status readText(const json::Json& v, const char* key, std::string& out, std::string_view type);
/// A 64-bit integer; a fraction or a number beyond the 64-bit range is an error.
Status readInt(const json::Json& v, const char* key, std::int64_t& out, std::string_view type);
Status readBool(const json::Json& v, const char* key, bool& out, std::string_view type);

/// A `StreamAck` line: {"success": true}, or {"success": false, "error": error}, and a newline.
std::string ackLine(bool success, std::string_view error = {});

}  // namespace quorvane::node::wallet_json
