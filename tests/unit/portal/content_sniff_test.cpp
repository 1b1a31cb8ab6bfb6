#include <string>

#include <gtest/gtest.h>

#include "portal/content_sniff.h"

namespace quorvane::portal {
namespace {

TEST(ContentSniff, Signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // no such opening: just text
      {"<html", "text/plain; charset=utf-8"},  // needs a space or '>' after the tag
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE" "h\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"GIF89a....", "image/gif"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"BM....", "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"wOF2....", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04...."s, "application/zip"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      {"\x00\x01\x02\x03 binary"s, "application/octet-stream"},
      {"text then \x1B escape", "text/plain; charset=utf-8"},  // ESC is not a binary byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_content_type(c.data), c.type) << c.data;
  }
}

TEST(ContentSniff, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(detect_content_type(text + std::string(1, '\0')), "text/plain; charset=utf-8");
  EXPECT_EQ(detect_content_type(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace quorvane::portal
