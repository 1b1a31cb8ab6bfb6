#include "node/web/site_files.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "p2p/ids/encoding.h"
#include "util/log.h"

namespace quorvane::node::web {

namespace fs = std::filesystem;

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view part = path.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string normaliseSitePath(std::string_view requested) {
  std::string p(requested);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string clean = cleanPath(p);
  if (!clean.empty() && clean.front() == '/') clean.erase(0, 1);
  if (clean.empty() || clean == ".") return "index.html";
  return clean;
}

SiteType siteTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, SiteType>, 16> kTypes{{
      {".html", {"text/html", false}},
      {".htm", {"text/html", false}},
      {".css", {"text/css", false}},
      {".js", {"application/javascript", false}},
      {".json", {"application/json", false}},
      {".svg", {"image/svg+xml", false}},
      {".png", {"image/png", true}},
      {".jpg", {"image/jpeg", true}},
      {".jpeg", {"image/jpeg", true}},
      {".gif", {"image/gif", true}},
      {".ico", {"image/x-icon", true}},
      {".webp", {"image/webp", true}},
      {".ttf", {"font/ttf", true}},
      {".woff", {"font/woff", true}},
      {".woff2", {"font/woff2", true}},
      {".eot", {"application/vnd.ms-fontobject", true}},
  }};
  const auto slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = base.substr(dot);
    for (const auto& [e, t] : kTypes)
      if (e == ext) return t;
  }
  return {"text/plain", false};
}

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // OpenSSL's block decoder is fast but lenient about blanks around the text and says
  // nothing of where the input went wrong; the strict decoder judges every text it refuses
  // and every text it would take with a different meaning.
  const auto strict = [&]() -> Result<std::string> {
    auto bytes = p2p::encoding::base64_decode(text);
    if (!bytes) return fail(bytes.error());
    return std::string(bytes->begin(), bytes->end());
  };
  // The block decoder refuses blanks inside the text and trims them at its ends.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  if (text.size() % 4 != 0 || (!text.empty() && (blank(text.front()) || blank(text.back())))) return strict();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return strict();
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // Padding may only close the text: "=" inside it is not Base64.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return strict();
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string answerLine(const json::Record& answer) {
  const auto f = answer.find("is_base64");
  const bool rawBody = f != answer.end() && f->is_boolean() && f->get<bool>();
  std::string out = "{";
  for (const auto& [key, value] : answer.items()) {
    if (out.size() > 1) out += ',';
    out += json::quote(key);
    out += ':';
    // Only a body of the Base64 alphabet alone goes out unescaped; whatever else a peer
    // marked as Base64 goes through the writer.
    static constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    if (key == "body" && rawBody && value.is_string() &&
        std::strspn(value.get_ref<const std::string&>().c_str(), kAlphabet) == value.get_ref<const std::string&>().size()) {
      const auto& body = value.get_ref<const std::string&>();
      out.reserve(out.size() + body.size() + 64);
      out += '"';
      out += body;
      out += '"';
    } else {
      out += json::write(value);
    }
  }
  out += "}\n";
  return out;
}

namespace {

// The end of the JSON string that opens at `text[at]` (a quote): the index of its closing
// quote, or npos. `escaped` tells whether a backslash occurs in it.
std::size_t stringEnd(std::string_view text, std::size_t at, bool& escaped) {
  escaped = false;
  std::size_t i = at + 1;
  while (i < text.size()) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (!q) return std::string_view::npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    const void* b = std::memchr(text.data() + i, '\\', quote - i);
    if (!b) return quote;
    // A backslash before the quote: step over each escape up to the real end.
    escaped = true;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - text.data()) + 2;
  }
  return std::string_view::npos;
}

// The end (one past) of the JSON value that begins at `text[at]`, or npos.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  bool escaped = false;
  if (text[at] == '"') {
    const auto e = stringEnd(text, at, escaped);
    return e == std::string_view::npos ? e : e + 1;
  }
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i, escaped);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return depth == 0 ? text.size() : std::string_view::npos;
}

constexpr std::size_t kLongString = 64 << 10;

}  // namespace

Result<json::Json> parseAnswer(std::string_view text) {
  const auto notObject = [] { return fail("json: cannot unmarshal into node.httpResponse"); };
  const auto skip = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  std::size_t i = skip(0);
  if (i >= text.size() || text[i] != '{') {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    return notObject();
  }
  json::Json out = json::Json::object();
  i = skip(i + 1);
  if (i < text.size() && text[i] == '}') return skip(i + 1) == text.size() ? Result<json::Json>(out) : json::parse(text);
  while (true) {
    if (i >= text.size() || text[i] != '"') return json::parse(text);  // the parser names the fault
    const std::size_t keyEnd = valueEnd(text, i);
    if (keyEnd == std::string_view::npos) return json::parse(text);
    auto key = json::parse(text.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return json::parse(text);
    i = skip(keyEnd);
    if (i >= text.size() || text[i] != ':') return json::parse(text);
    i = skip(i + 1);
    if (i >= text.size()) return json::parse(text);
    const std::size_t end = valueEnd(text, i);
    if (end == std::string_view::npos) return json::parse(text);
    bool escaped = false;
    if (text[i] == '"' && end - i > kLongString && (stringEnd(text, i, escaped), !escaped)) {
      out[key->get<std::string>()] = std::string(text.substr(i + 1, end - i - 2));
    } else {
      auto value = json::parse(text.substr(i, end - i));
      if (!value) return json::parse(text);
      out[key->get<std::string>()] = std::move(*value);
    }
    i = skip(end);
    if (i < text.size() && text[i] == ',') {
      i = skip(i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}' && skip(i + 1) == text.size()) return out;
    return json::parse(text);
  }
}

namespace {

json::Record plainAnswer(int status, std::string_view body) {
  json::Record r;
  r["status_code"] = status;
  r["headers"] = json::Record{{"Content-Type", "text/plain"}};
  r["body"] = std::string(body);
  return r;
}

// True when `inner` is `outer` or lies below it, compared by path components.
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace

json::Record siteAnswer(const std::string& dataDir, std::string_view requested) {
  const std::string rel = normaliseSitePath(requested);
  const fs::path wwwDir = fs::path(cleanPath(fs::path(dataDir).append("www").generic_string()));
  const fs::path fullPath = fs::path(cleanPath((wwwDir / rel).generic_string()));
  log::line("[HTTP DEBUG] dataDir={}, wwwDir={}, cleanPath={}, fullPath={}", log::sanitize(dataDir),
            log::sanitize(wwwDir.string()), log::sanitize(rel), log::sanitize(fullPath.string()));

  // The folder is left only by components: a climbing first element, a NUL byte (which
  // would cut the name short in the system call) or a link whose target lies outside.
  if (rel == ".." || rel.starts_with("../") || rel.find('\0') != std::string::npos) return plainAnswer(403, "Forbidden");
  std::error_code ec;
  const fs::path realWww = fs::canonical(wwwDir, ec);
  if (ec) {
    log::line("[HTTP ERROR] Failed to read file {}: {}", log::sanitize(fullPath.string()), ec.message());
    return plainAnswer(404, "Not Found");
  }
  const fs::path realFile = fs::canonical(fullPath, ec);
  if (ec) {
    log::line("[HTTP ERROR] Failed to read file {}: {}", log::sanitize(fullPath.string()), ec.message());
    return plainAnswer(404, "Not Found");
  }
  if (!within(realWww, realFile)) return plainAnswer(403, "Forbidden");

  const auto status = fs::status(realFile, ec);
  if (ec || !fs::is_regular_file(status)) {
    log::line("[HTTP ERROR] Failed to read file {}: {}", log::sanitize(fullPath.string()),
              ec ? ec.message() : std::string("is a directory or not a regular file"));
    return plainAnswer(404, "Not Found");
  }
  const auto size = fs::file_size(realFile, ec);
  if (ec) {
    log::line("[HTTP ERROR] Failed to read file {}: {}", log::sanitize(fullPath.string()), ec.message());
    return plainAnswer(404, "Not Found");
  }
  if (size > kMaxSiteFile) {
    log::line("[HTTP ERROR] Failed to read file {}: file too large ({} bytes)", log::sanitize(fullPath.string()), size);
    return plainAnswer(500, "File too large");
  }
  // The file as it was sized: bytes a writer adds meanwhile wait for the next request.
  std::ifstream in(realFile, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (in) in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in && !in.eof()) {
    log::line("[HTTP ERROR] Failed to read file {}: read failed", log::sanitize(fullPath.string()));
    return plainAnswer(404, "Not Found");
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxSiteFile) return plainAnswer(500, "File too large");

  const SiteType type = siteTypeFor(rel);
  json::Record r;
  r["status_code"] = 200;
  r["headers"] = json::Record{{"Content-Type", std::string(type.contentType)}};
  if (type.base64 || !isValidUtf8(bytes)) {
    std::string encoded = base64Encode(bytes);
    log::line("[HTTP DEBUG] Encoding as base64: {} (size: {} -> {} bytes)", log::sanitize(rel), bytes.size(),
              encoded.size());
    r["body"] = std::move(encoded);
    r["is_base64"] = true;
  } else {
    r["body"] = std::move(bytes);
  }
  return r;
}

}  // namespace quorvane::node::web
