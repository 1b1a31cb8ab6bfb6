#pragma once
// The one JSON writer for everything that leaves the process: API answers, stream
// messages and stored files.
//
// It writes what peers and stored files expect:
// - strings escape '<', '>' and '&' as \u003c, \u003e, \u0026 (and U+2028/U+2029), control
//   characters as \n \r \t \b \f or \u00XX; invalid UTF-8 bytes become U+FFFD, never a crash;
// - `nlohmann::json` objects (std::map underneath) come out with keys in byte order, and
//   `nlohmann::ordered_json` objects keep the order in which fields were set, so a record
//   builds its fields in their specified order;
// - compact output, or an indented form (two spaces per level as a rule) where a store
//   asks for it; empty arrays and objects are "[]" and "{}";
// - numbers: integers as they are, floats in the shortest form that reads back, in plain
//   notation from 1e-6 up to 1e21 and exponent notation outside it ("1e-7", "1e+21").
//
// Reading goes through nlohmann's parser (`parse`), which never throws here.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane::json {

using Json = nlohmann::json;           // maps: keys sorted
using Record = nlohmann::ordered_json;  // records: fields in the order they are set

struct WriteOptions {
  /// Spaces per level; negative for compact output.
  int indent = -1;
  /// Escape '<', '>' and '&' (the default, as peers and the web app expect).
  bool escape_html = true;
  /// Append a newline after the value (API answers and pushes end in one).
  bool trailing_newline = false;
};

std::string write(const Json& value, const WriteOptions& opts = {});
std::string write(const Record& value, const WriteOptions& opts = {});

/// Compact text with no newline.
inline std::string compact(const Json& v) { return write(v); }
inline std::string compact(const Record& v) { return write(v); }
/// Indented text (two spaces) with no trailing newline.
inline std::string indented(const Json& v, int indent = 2) { return write(v, {.indent = indent}); }
inline std::string indented(const Record& v, int indent = 2) { return write(v, {.indent = indent}); }

/// Escapes one string as a JSON string literal, quotes included.
std::string quote(std::string_view s, bool escape_html = true);

/// Parses one JSON text. The error message is the parser's own.
Result<Json> parse(std::string_view text);
Result<Record> parse_record(std::string_view text);

// ---- Times ----------------------------------------------------------------------------
using SysTime = std::chrono::system_clock::time_point;

/// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (no fraction when
/// it is zero), in local time with "Z" for a zero offset or "+hh:mm"/"-hh:mm".
std::string format_time(SysTime t);
/// The same in UTC ("Z").
std::string format_time_utc(SysTime t);
/// Parses RFC 3339 text with or without a fraction, with "Z" or an offset. A time outside
/// the clock's range (64-bit nanoseconds), such as the zero time "0001-01-01T00:00:00Z",
/// comes back as its earliest or latest whole second ("1677-09-21T00:12:44Z",
/// "2262-04-11T23:47:16Z").
Result<SysTime> parse_time(std::string_view text);

}  // namespace quorvane::json
