#include <gtest/gtest.h>

#include <string>

#include "portal/site_rewrite.h"

using namespace quorvane::portal;

namespace {

TEST(RewriteLinks, EveryLinkFormOfAPage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(<a href="/about">)", R"(<a href="/proxy/site.tovr/about">)"},
      {R"(<a href="./about">)", R"(<a href="/proxy/site.tovr/about">)"},
      {R"(<a href="about">)", R"(<a href="/proxy/site.tovr/about">)"},  // relative to the root, not the folder
      {R"(<img src="img/a.png">)", R"(<img src="/proxy/site.tovr/img/a.png">)"},
      {R"(<a href="https://x.org/">)", R"(<a href="https://x.org/">)"},
      {R"(<a href="http://x.org/">)", R"(<a href="http://x.org/">)"},
      {R"(<a href="#top">)", R"(<a href="#top">)"},
      {R"(<img src="data:image/png;base64,AA==">)", R"(<img src="data:image/png;base64,AA==">)"},
      {R"(<a href="/proxy/other.tovr/x">)", R"(<a href="/proxy/site.tovr/proxy/other.tovr/x">)"},
      {R"(<script src="//cdn/x.js">)", R"(<script src="/proxy/site.tovr//cdn/x.js">)"},
      {R"(<a href='about'>)", R"(<a href='about'>)"},
      {R"(<a href = "about">)", R"(<a href = "about">)"},
      {R"(<img data-src="a.png">)", R"(<img data-src="/proxy/site.tovr/a.png">)"},
      {R"(<a href="">)", R"(<a href="">)"},
      {R"(<a href="unclosed)", R"(<a href="unclosed)"},
      {R"(<a HREF="about">)", R"(<a HREF="about">)"},
      {R"(<a href="a" x src="b">)", R"(<a href="/proxy/site.tovr/a" x src="/proxy/site.tovr/b">)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteLinks(c.in, "site.tovr"), c.want) << c.in;
}

TEST(RewriteCSS, UrlsAgainstTheSheetFolder) {
  struct Case {
    std::string sheet, in, want;
  } cases[] = {
      {"/css/theme/main.css", "a{background:url(../img/a.png)}", "a{background:url(/proxy/site.tovr/css/img/a.png)}"},
      {"/css/theme/main.css", "@font-face{src:url('./f.woff')}", "@font-face{src:url('/proxy/site.tovr/css/theme/f.woff')}"},
      {"/css/theme/main.css", "a{b:url(\"/x.png\")}", "a{b:url(\"/proxy/site.tovr/x.png\")}"},
      {"/css/theme/main.css", "a{b:url(  \n k.png)}", "a{b:url(  \n /proxy/site.tovr/css/theme/k.png)}"},
      {"/main.css", "a{b:url(a.png)}", "a{b:url(/proxy/site.tovr/a.png)}"},
      {"main.css", "a{b:url(a.png)}", "a{b:url(/proxy/site.tovr/a.png)}"},
      {"/main.css", "a{b:url(https://x/y.png)}", "a{b:url(https://x/y.png)}"},
      {"/main.css", "a{b:url(data:image/png;base64,AA==)}", "a{b:url(data:image/png;base64,AA==)}"},
      {"/main.css", "a{b:url(#f)}", "a{b:url(#f)}"},
      {"/main.css", "a{b:url()}", "a{b:url()}"},
      {"/main.css", "a{b:url(", "a{b:url("},
      {"/main.css", "a{b:url(   ", "a{b:url(   "},
      {"/main.css", "a{b:url('open", "a{b:url('open"},
      {"/main.css", "a{b:url(../../../x.png)}", "a{b:url(/proxy/site.tovr/x.png)}"},
      {"/main.css", "url(a) url(b)", "url(/proxy/site.tovr/a) url(/proxy/site.tovr/b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteCSSUrls(c.in, "site.tovr", c.sheet), c.want) << c.sheet << " " << c.in;
}

TEST(ResolveRelativePath, Table) {
  struct Case {
    std::string base, rel, want;
  } cases[] = {
      {"/css/theme/", "../img/a.png", "/css/img/a.png"},
      {"/css/theme/", "../../../../x", "/x"},
      {"/", "..", "/"},
      {"/a/", "./b/./c", "/a/b/c"},
      {"/a/", "b//c/", "/a/b/c"},
      {"", "x", "/x"},
      {"a/b", "../c", "/a/c"},
      {"/a/", "", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRelativePath(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

}  // namespace
