#pragma once
// One JSON value per message on a stream.
//
// Readers stop at the end of the value: bytes after it (a newline, framed file data)
// stay in the stream for the next read. A value is capped at 1 MiB; a longer one fails
// and leaves the stream in an undefined place (the caller should reset it).

#include <cstddef>
#include <string>

#include "p2p/stream.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::p2p {

inline constexpr std::size_t kMaxJsonMessage = 1 << 20;

/// Reads the text of exactly one JSON value (leading whitespace skipped). Errors: "EOF"
/// when the stream ends before a value starts, "unexpected EOF" inside one,
/// "json message exceeds 1048576 bytes", "invalid character ..." for bytes that cannot
/// start or continue a value, and the stream's own errors. Blocking.
Result<std::string> read_json_text(const Context& ctx, Stream& stream, std::size_t limit = kMaxJsonMessage);
/// `read_json_text`, parsed.
Result<json::Json> read_json(const Context& ctx, Stream& stream, std::size_t limit = kMaxJsonMessage);
Result<json::Record> read_json_record(const Context& ctx, Stream& stream, std::size_t limit = kMaxJsonMessage);

/// Writes the value in the project's compact form followed by a newline. Blocking.
Status write_json(const Context& ctx, Stream& stream, const json::Json& value);
Status write_json(const Context& ctx, Stream& stream, const json::Record& value);
/// `write_json`, then ends the writing half (the reply still can be read).
Status write_json_close_write(const Context& ctx, Stream& stream, const json::Json& value);
Status write_json_close_write(const Context& ctx, Stream& stream, const json::Record& value);

}  // namespace quorvane::p2p
