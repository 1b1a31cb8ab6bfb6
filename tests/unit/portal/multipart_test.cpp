// The upload form parser: parts whatever the read sizes, delimiter look-alikes in the
// data, and the malformed forms it refuses.

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal/multipart.h"

namespace quorvane::portal {
namespace {

struct Parsed {
  bool ok = false;
  httplib::MultipartFormDataMap parts;
};

// Feeds `body` in pieces of `step` bytes (all at once for 0). With `direct`, pieces go
// into the parser's room where it offers one, as a socket read would, each a short read
// of less than the room asked for.
Parsed parse(const std::string& body, std::size_t step = 0, bool direct = false) {
  Parsed p;
  FormParser form("XB", p.parts);
  form.expect(body.size());
  if (step == 0) step = body.size() + 1;
  bool fed = true;
  for (std::size_t at = 0; fed && at < body.size(); at += step) {
    const std::size_t n = std::min(step, body.size() - at);
    if (char* room = direct ? form.room(n + 100) : nullptr) {
      std::memcpy(room, body.data() + at, n);
      fed = form.commit(n);
    } else {
      fed = form.feed(body.data() + at, n);
    }
  }
  p.ok = fed && form.finish();
  return p;
}

std::string part(const std::string& headers, const std::string& content) {
  return "--XB\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

const std::string kPeer = part(R"(Content-Disposition: form-data; name="peer_id")", "12D3Koo");

TEST(FormParser, SplitsPartsAtEveryReadSize) {
  // Data that holds CRLFs, a dash run and the delimiter's start, all but the boundary.
  const std::string data = "line\r\n--X\r\n--XA\r\n-\r\n\r\n-\r--XB-not-quite" + std::string(3000, '\0') + "\r\n--";
  const std::string body = "preamble\r\n" + kPeer +
                           part("Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                "Content-Type:  application/x-test \t",
                                data) +
                           "--XB--\r\nepilogue --XB\r\n";
  for (std::size_t step : {0, 1, 2, 3, 5, 7, 64, 1000, 4096}) {
    SCOPED_TRACE(step);
    auto p = parse(body, step);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.parts.size(), 2u);
    EXPECT_EQ(p.parts.find("peer_id")->second.content, "12D3Koo");
    const auto& f = p.parts.find("file")->second;
    EXPECT_EQ(f.filename, "a.bin");
    EXPECT_EQ(f.content_type, "application/x-test");
    EXPECT_EQ(f.content, data);
  }
}

TEST(FormParser, LargePartIsWholeAndSizedOnce) {
  std::string data(3 << 20, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = '\r';
  const std::string body = kPeer + part(R"(Content-Disposition: form-data; name="file"; filename="big")", data) +
                           "--XB--\r\n";
  // Two parts after it, the first ending inside the same read as the large one.
  const std::string tail = part(R"(Content-Disposition: form-data; name="after")", "a\r\n--X") +
                           part(R"(Content-Disposition: form-data; name="last")", "z");
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    auto p = parse(body.substr(0, body.size() - 8) + tail + "--XB--\r\n", 65536, direct);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.parts.size(), 4u);
    const auto& f = p.parts.find("file")->second.content;
    EXPECT_EQ(f, data);
    EXPECT_LE(f.capacity(), body.size() + tail.size());
    EXPECT_EQ(p.parts.find("after")->second.content, "a\r\n--X");
    EXPECT_EQ(p.parts.find("last")->second.content, "z");
    // The small part before it is not given the body's room.
    EXPECT_LT(p.parts.find("peer_id")->second.content.capacity(), 1u << 20);
    // A body cut inside the large part is refused either way.
    EXPECT_FALSE(parse(body.substr(0, body.size() / 2), 65536, direct).ok);
  }
}

TEST(FormParser, PartsAndNamesAsTheHeadersSay) {
  struct Case {
    const char* headers;
    const char* name;
    const char* filename;
  } cases[] = {
      {R"(content-disposition: FORM-DATA; NAME="f"; FILENAME="a")", "f", "a"},
      {R"(Content-Disposition:form-data;name="f";filename="a"  )", "f", "a"},
      {R"(Content-Disposition: form-data; name="f"; filename="a"; filename*=UTF-8''b)", "f", "a"},
      {R"(Content-Disposition: form-data; name="f"; filename="")", "f", ""},
      {R"(Content-Disposition: form-data; name="f")", "f", ""},
      // Other forms of the header are ignored like unknown headers.
      {R"(Content-Disposition: form-data; filename="a"; name="f")", "", ""},
      {R"(Content-Disposition: attachment; name="f"; filename="a")", "", ""},
      {R"(Content-Disposition: form-data; name=f)", "", ""},
      {"X-Other: 1\r\nContent-Disposition: form-data; name=\"f\"", "f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    auto p = parse(part(c.headers, "v") + "--XB--\r\n");
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.parts.size(), 1u);
    EXPECT_EQ(p.parts.begin()->first, c.name);
    EXPECT_EQ(p.parts.begin()->second.filename, c.filename);
    EXPECT_EQ(p.parts.begin()->second.content, "v");
  }
  // An empty content, and a part after the closing delimiter, which is not read.
  auto p = parse(part(R"(Content-Disposition: form-data; name="e")", "") + "--XB--\r\n" +
                 part(R"(Content-Disposition: form-data; name="late")", "x") + "--XB--\r\n");
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts.begin()->second.content, "");
}

TEST(FormParser, RefusesMalformedForms) {
  const std::string file = part(R"(Content-Disposition: form-data; name="file"; filename="a")", "hello");
  const std::string cases[] = {
      "",                                            // nothing
      "no boundary at all",                          // no opening delimiter
      kPeer + file,                                  // no closing delimiter
      kPeer + file + "--XB",                         // closing delimiter cut
      kPeer + file + "--XB--",                       // without its CRLF
      kPeer + file.substr(0, file.size() - 4),       // cut inside the content
      kPeer + "--XBX\r\n" + file + "--XB--\r\n",     // a longer boundary
      kPeer + "--XB  \r\n" + file + "--XB--\r\n",    // padding after the delimiter
      "--XB\r\nContent-Disposition: form-data; name=\"f\"\n\r\nv\r\n--XB--\r\n",  // bare LF
      "--XB\r\n" + std::string(9000, 'h') + "\r\n\r\nv\r\n--XB--\r\n",             // header too long
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    for (std::size_t step : {0, 1, 3}) EXPECT_FALSE(parse(body, step).ok);
  }
}

TEST(FormParser, LimitsTheNumberOfParts) {
  std::string body;
  for (int i = 0; i < 1024; ++i) body += part(R"(Content-Disposition: form-data; name="p")", "v");
  EXPECT_TRUE(parse(body + "--XB--\r\n").ok);
  EXPECT_FALSE(parse(body + part(R"(Content-Disposition: form-data; name="p")", "v") + "--XB--\r\n").ok);
}

}  // namespace
}  // namespace quorvane::portal
