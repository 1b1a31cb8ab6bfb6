#include "portal/content_sniff.h"

#include <array>
#include <cstdint>

namespace quorvane::portal {

namespace {

constexpr size_t kSniffLen = 512;

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool is_tag_end(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view skip_ws(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && is_ws(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML opening such as "<HTML" matched without regard to letter case and followed by
// a space or '>'.
bool html_sig(std::string_view d, std::string_view pat) {
  d = skip_ws(d);
  if (d.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(d[i]);
    unsigned char p = static_cast<unsigned char>(pat[i]);
    if (p >= 'A' && p <= 'Z') b &= 0xDF;
    if (b != p) return false;
  }
  return is_tag_end(static_cast<unsigned char>(d[pat.size()]));
}

// `pat` compared with the bytes of `d` under `mask`.
bool masked_sig(std::string_view d, std::string_view mask, std::string_view pat, bool skip_white = false) {
  if (skip_white) d = skip_ws(d);
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

bool exact_sig(std::string_view d, std::string_view pat) { return d.substr(0, pat.size()) == pat; }

bool mp4_sig(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint32_t(uint8_t(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool has_binary_byte(std::string_view d) {
  for (unsigned char b : d) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv,           "<STYLE"sv, "<TITLE"sv, "<B"sv,     "<BODY"sv,   "<BR"sv, "<P"sv,  "<!--"sv,
};

struct Exact {
  std::string_view sig;
  const char* type;
};
constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"},
    Exact{"%!PS-Adobe-"sv, "application/postscript"},
};
constexpr std::array kImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
};

struct Masked {
  std::string_view mask;
  std::string_view pat;
  const char* type;
};
constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

}  // namespace

std::string detect_content_type(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  for (std::string_view tag : kHtmlTags) {
    if (html_sig(d, tag)) return "text/html; charset=utf-8";
  }
  if (masked_sig(d, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true)) return "text/xml; charset=utf-8";
  for (const auto& e : kExact) {
    if (exact_sig(d, e.sig)) return e.type;
  }
  // Byte-order marks; the data must hold four bytes, those past the mark are ignored.
  if (masked_sig(d, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (masked_sig(d, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (masked_sig(d, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";
  for (const auto& e : kImages) {
    if (exact_sig(d, e.sig)) return e.type;
  }
  if (masked_sig(d, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (exact_sig(d, "\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (exact_sig(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";

  if (masked_sig(d, kRiffMask, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (exact_sig(d, "ID3"sv)) return "audio/mpeg";
  if (exact_sig(d, "OggS\x00"sv)) return "application/ogg";
  if (exact_sig(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (masked_sig(d, kRiffMask, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (masked_sig(d, kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (mp4_sig(d)) return "video/mp4";
  if (exact_sig(d, "\x1A\x45\xDF\xA3"sv)) return "video/webm";

  {
    static constexpr char mask[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};
    static constexpr char pat[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'L', 'P'};
    if (masked_sig(d, std::string_view(mask, 36), std::string_view(pat, 36))) return "application/vnd.ms-fontobject";
  }
  if (exact_sig(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (exact_sig(d, "OTTO"sv)) return "font/otf";
  if (exact_sig(d, "ttcf"sv)) return "font/collection";
  if (exact_sig(d, "wOFF"sv)) return "font/woff";
  if (exact_sig(d, "wOF2"sv)) return "font/woff2";

  if (exact_sig(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (exact_sig(d, "PK\x03\x04"sv)) return "application/zip";
  if (exact_sig(d, "Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";
  if (exact_sig(d, "Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (exact_sig(d, "\x00\x61\x73\x6D"sv)) return "application/wasm";

  return has_binary_byte(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace quorvane::portal
