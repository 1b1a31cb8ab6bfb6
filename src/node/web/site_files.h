#pragma once
// The node's public website: the files of `<dataDir>/www`, one per request, answered as an
// `httpResponse` record on the website protocol. Pure functions, so the path rules and the
// type table can be checked without a node.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node::web {

/// Largest file the site answers with; a larger one is answered 500 "File too large".
inline constexpr std::uintmax_t kMaxSiteFile = 64ull << 20;
/// Largest `httpResponse` text a reader accepts (a 64 MiB file grows by a third as Base64).
inline constexpr std::size_t kMaxSiteAnswer = 128ull << 20;

/// Lexical clean of a slash-separated path: runs of slashes become one, "." elements go,
/// ".." removes the element before it (and goes right after the root), no trailing slash.
/// An empty path cleans to ".".
std::string cleanPath(std::string_view path);

/// The requested path as a path relative to the site folder: backslashes become slashes,
/// the path is cleaned and one leading slash goes. "", ".", "/" become "index.html".
/// A result that still climbs ("../x") is returned as is; `resolveSiteFile` refuses it.
std::string normaliseSitePath(std::string_view requested);

/// Content type and transfer form of a file, by the text from the last dot of its name
/// (exact case; anything else is "text/plain" text).
struct SiteType {
  std::string_view contentType;
  bool base64;
};
SiteType siteTypeFor(std::string_view name);

/// True when `bytes` is well-formed UTF-8 (a body that is not goes as Base64 whatever its
/// type, so its bytes arrive intact).
bool isValidUtf8(std::string_view bytes);

/// Standard Base64 with padding of a whole body.
std::string base64Encode(std::string_view bytes);
/// Decodes standard Base64 with padding; anything else is an error naming the first bad
/// input byte.
Result<std::string> base64Decode(std::string_view text);

/// An `httpResponse` record as one line of compact JSON, exactly as the project's writer
/// writes it. A Base64 body holds nothing to escape and is copied as it is, so a large
/// file costs one copy, not a pass of the writer.
std::string answerLine(const json::Record& answer);

/// Parses one `httpResponse` text (a JSON object). Long strings without escapes, the
/// Base64 body above all, are found by a scan for their closing quote; every other value
/// goes through the JSON parser. Not an object: an error.
Result<json::Json> parseAnswer(std::string_view text);

/// The whole answer for `requested` under `wwwDir`: 200 with the file, 403 "Forbidden"
/// for a path that leaves the folder (by its components, a symlink or a NUL byte), 404
/// "Not Found" for what cannot be read, 500 "File too large" above the cap. Logs as the
/// owner does.
json::Record siteAnswer(const std::string& dataDir, std::string_view requested);

}  // namespace quorvane::node::web
