#include <array>
#include <vector>

#include "portal/site_rewrite.h"

namespace quorvane::portal {

namespace {

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool keepsValue(std::string_view v) {
  for (std::string_view p : {"http://", "https://", "//", "/proxy/", "data:", "#"})
    if (v.starts_with(p)) return true;
  return v.empty();
}

}  // namespace

std::string rewriteLinks(std::string_view html, std::string_view domain) {
  const std::string root = "/proxy/" + std::string(domain) + "/";
  std::string text(html);
  text = replaceAll(text, "href=\"/", "href=\"" + root);
  text = replaceAll(text, "src=\"/", "src=\"" + root);
  text = replaceAll(text, "href=\"./", "href=\"" + root);
  text = replaceAll(text, "src=\"./", "src=\"" + root);

  constexpr std::string_view kHref = "href=\"";
  constexpr std::string_view kSrc = "src=\"";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto h = text.find(kHref, pos);
    const auto s = text.find(kSrc, pos);
    if (h == std::string::npos && s == std::string::npos) break;
    const bool href = h != std::string::npos && (s == std::string::npos || h < s);
    const std::size_t open = (href ? h : s) + (href ? kHref.size() : kSrc.size());
    out.append(text, pos, open - pos);
    const auto close = text.find('"', open);
    if (close == std::string::npos) {
      pos = open;
      break;
    }
    const std::string_view value(text.data() + open, close - open);
    if (keepsValue(value) || value.starts_with('/')) {
      out.append(value);
    } else {
      out.append(root).append(value);
    }
    pos = close;
  }
  out.append(text, pos);
  return out;
}

std::string resolveRelativePath(std::string_view base, std::string_view rel) {
  std::vector<std::string_view> parts;
  const auto split = [](std::string_view s, auto&& each) {
    std::size_t i = 0;
    while (i <= s.size()) {
      const auto j = s.find('/', i);
      each(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  };
  split(base, [&](std::string_view p) {
    if (!p.empty()) parts.push_back(p);
  });
  split(rel, [&](std::string_view p) {
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
  });
  std::string out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out.append(parts[i]);
  }
  return out;
}

std::string rewriteCSSUrls(std::string_view css, std::string_view domain, std::string_view cssPath) {
  const auto slash = cssPath.find_last_of('/');
  const std::string base =
      slash == std::string_view::npos || slash == 0 ? std::string("/") : std::string(cssPath.substr(0, slash + 1));
  const std::string prefix = "/proxy/" + std::string(domain);
  std::string out;
  out.reserve(css.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = css.find("url(", pos);
    if (at == std::string_view::npos) break;
    std::size_t i = at + 4;
    while (i < css.size() && (css[i] == ' ' || css[i] == '\t' || css[i] == '\r' || css[i] == '\n')) ++i;
    out.append(css.substr(pos, i - pos));
    pos = i;
    if (i >= css.size()) break;
    char endChar = ')';
    if (css[i] == '"' || css[i] == '\'') {
      endChar = css[i];
      out += css[i];
      ++i;
      pos = i;
    }
    const auto end = css.find(endChar, i);
    if (end == std::string_view::npos) break;
    const std::string_view v = css.substr(i, end - i);
    if (keepsValue(v)) {
      out.append(v);
    } else if (v.starts_with('/')) {
      out.append(prefix).append(v);
    } else if (v.starts_with("../")) {
      out.append(prefix).append(resolveRelativePath(base, v));
    } else if (v.starts_with("./")) {
      out.append(prefix).append(base).append(v.substr(2));
    } else {
      out.append(prefix).append(base).append(v);
    }
    pos = end;
  }
  out.append(css.substr(pos));
  return out;
}

}  // namespace quorvane::portal
