// The web app: file names, content types, the index.html fallback and the failure forms.

#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace quorvane::portal {
namespace {

using testing::Portal;

const std::string kIndex = "<!DOCTYPE html><div id=\"root\"></div>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

StaticTree sample_tree() {
  // The tree keeps views: the bytes must outlive it.
  static const std::string mp3("ID3\x03\x00", 5);
  static const std::string blob("\x00\x01\x02", 3);
  return StaticTree(std::vector<StaticTree::File>{
      {"index.html", kIndex},
      {"404.html", "<p>not here</p>"},
      {"404/index.html", "<p>also not here</p>"},
      {"index.txt", "1:HL[\"/_next/static/app.css\"]\n"},
      {"wallet.html", "<p>wallet page</p>"},
      {"audio/20.mp3", mp3},
      {"_next/static/chunks/main.js", "console.log(1)"},
      {"pdf.worker.min.mjs", "export {}"},
      {"_next/static/css/app.css", "body{}"},
      {"manifest.json", "{}"},
      {"logo.png", kPng},
      {"a.jpg", "jpg"},
      {"b.jpeg", "jpeg"},
      {"icon.svg", "<svg/>"},
      {"LOGO.PNG", "plain words"},
      {"blob.bin", blob},
      {"sw.js", "self.addEventListener('fetch', () => {})"},
  });
}

struct TypeCase {
  const char* path;
  const char* type;
  std::string body;
};

TEST(ServePortal, FilesAndTheirTypes) {
  StaticTree tree = sample_tree();
  Portal portal(&tree);
  auto cli = portal.client();
  const TypeCase cases[] = {
      {"/", "text/html; charset=utf-8", kIndex},
      {"/index.html", "text/html; charset=utf-8", kIndex},
      {"/wallet", "text/html; charset=utf-8", "<p>wallet page</p>"},
      {"/404", "text/html; charset=utf-8", "<p>not here</p>"},
      {"/404/index.html", "text/html; charset=utf-8", "<p>also not here</p>"},
      {"/audio/20.mp3", "audio/mpeg", std::string("ID3\x03\x00", 5)},
      {"/_next/static/chunks/main.js", "application/javascript", "console.log(1)"},
      {"/pdf.worker.min.mjs", "application/javascript", "export {}"},
      {"/sw.js", "application/javascript", "self.addEventListener('fetch', () => {})"},
      {"/_next/static/css/app.css", "text/css", "body{}"},
      {"/manifest.json", "application/json", "{}"},
      {"/logo.png", "image/png", kPng},
      {"/a.jpg", "image/jpeg", "jpg"},
      {"/b.jpeg", "image/jpeg", "jpeg"},
      {"/icon.svg", "image/svg+xml", "<svg/>"},
      // No type for the ending (endings are case-sensitive): detected from the content.
      {"/index.txt", "text/plain; charset=utf-8", "1:HL[\"/_next/static/app.css\"]\n"},
      {"/LOGO.PNG", "text/plain; charset=utf-8", "plain words"},
      {"/blob.bin", "application/octet-stream", std::string("\x00\x01\x02", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = cli->Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(res->body, c.body);
    EXPECT_FALSE(res->has_header("Cache-Control"));
    EXPECT_FALSE(res->has_header("ETag"));
    EXPECT_FALSE(res->has_header("Last-Modified"));
  }
}

TEST(ServePortal, MissingNamesFallBackToIndex) {
  StaticTree tree = sample_tree();
  Portal portal(&tree);
  auto cli = portal.client();
  for (const char* path : {"/settings", "/wallet/send", "/audio", "/audio/", "/_next/", "/missing.js",
                           "/audio/../index.txt", "/./wallet.html", "//wallet.html", "/audio//20.mp3",
                           "/wallet.html/", "/Wallet.html"}) {
    SCOPED_TRACE(path);
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body, kIndex);
  }
}

TEST(ServePortal, AnyMethodIsServedAlike) {
  StaticTree tree = sample_tree();
  Portal portal(&tree);
  auto cli = portal.client();
  auto post = cli->Post("/", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, kIndex);

  auto head = cli->Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kIndex.size()));
  EXPECT_TRUE(head->body.empty());
  EXPECT_FALSE(head->has_header("Accept-Ranges"));
}

TEST(ServePortal, SendsWholeFilesUncompressed) {
  StaticTree tree = sample_tree();
  Portal portal(&tree);
  auto cli = portal.client();
  auto res = cli->Get("/sw.js", {{"Range", "bytes=0-3"}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "self.addEventListener('fetch', () => {})");
  EXPECT_FALSE(res->has_header("Content-Range"));
  EXPECT_FALSE(res->has_header("Content-Encoding"));
}

TEST(ServePortal, TreeWithoutIndexAnswersNotFound) {
  StaticTree tree(std::vector<StaticTree::File>{{"app.js", "x"}});
  Portal portal(&tree);
  auto cli = portal.client();
  auto res = cli->Get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(cli->Get("/app.js")->status, 200);
}

TEST(ServePortal, MissingTreeAnswersPortalNotFound) {
  StaticTree absent;
  Portal portal(&absent);
  auto cli = portal.client();
  for (const char* path : {"/", "/index.html", "/settings"}) {
    auto res = cli->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "Portal not found\n");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ServePortal, EmbeddedWebAppIsServed) {
  Portal portal;  // the tree compiled into the library
  auto cli = portal.client();
  auto index = cli->Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(cli->Get("/settings")->body, index->body);

  auto nf = cli->Get("/404");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 200);
  EXPECT_NE(nf->body, index->body);

  // Every file the page loads is there with its type.
  auto js = cli->Get("/static/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "application/javascript");
  EXPECT_NE(js->body.find("/api/nodeinfo"), std::string::npos);
  auto css = cli->Get("/static/style.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css");
}

TEST(StaticTree, NameRules) {
  for (const char* good : {"index.html", "a/b/c.js", "_next/x", "..a", "a..", ".well-known/x"}) {
    EXPECT_TRUE(StaticTree::valid_name(good)) << good;
  }
  for (const char* bad : {"", "/", "/a", "a/", "a//b", ".", "..", "a/./b", "a/../b", "../a", "a/.."}) {
    EXPECT_FALSE(StaticTree::valid_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane::portal
