#pragma once
// Content-type detection from the first bytes of a body, for answers whose handler sets
// no type.
//
// Follows the WHATWG MIME Sniffing algorithm as HTTP servers commonly apply it: at most
// the first 512 bytes are looked at; HTML and XML openings (after leading white space),
// PDF, PostScript, byte-order marks, the usual image, audio, video, font and archive
// signatures are recognised; anything else is "text/plain; charset=utf-8" when it holds
// no binary control bytes and "application/octet-stream" otherwise. Never fails.

#include <string>
#include <string_view>

namespace quorvane::portal {

std::string detect_content_type(std::string_view data);

}  // namespace quorvane::portal
