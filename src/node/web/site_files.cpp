#include "node/web/site_files.h"

#include <array>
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
  if (!ec && size > kMaxSiteFile) {
    log::line("[HTTP ERROR] Failed to read file {}: file too large ({} bytes)", log::sanitize(fullPath.string()), size);
    return plainAnswer(500, "File too large");
  }
  std::ifstream in(realFile, std::ios::binary);
  std::string bytes;
  if (in) {
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in && !in.eof()) {
    log::line("[HTTP ERROR] Failed to read file {}: read failed", log::sanitize(fullPath.string()));
    return plainAnswer(404, "Not Found");
  }
  if (bytes.size() > kMaxSiteFile) return plainAnswer(500, "File too large");

  const SiteType type = siteTypeFor(rel);
  json::Record r;
  r["status_code"] = 200;
  r["headers"] = json::Record{{"Content-Type", std::string(type.contentType)}};
  if (type.base64 || !isValidUtf8(bytes)) {
    std::string encoded = p2p::encoding::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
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
