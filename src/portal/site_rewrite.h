#pragma once
// Link rewriting of the site browser: every link of a fetched page or stylesheet is made
// to point back into "/proxy/<name>/", so that each resource comes through the same route.

#include <string>
#include <string_view>

namespace quorvane::portal {

/// HTML: double-quoted href/src values beginning with "/" or "./", and relative ones, go
/// under "/proxy/<domain>/" (relative to the site's root). Absolute URLs, "//", "#",
/// "data:" and values already under "/proxy/" stay as they are.
std::string rewriteLinks(std::string_view html, std::string_view domain);
/// CSS: url(...) values, quoted or not, resolved against the stylesheet's folder.
std::string rewriteCSSUrls(std::string_view css, std::string_view domain, std::string_view cssPath);
/// `rel` resolved against the folder `base`: "/" plus the remaining parts; ".." stops at
/// the root and a trailing "/" of `rel` is lost.
std::string resolveRelativePath(std::string_view base, std::string_view rel);

}  // namespace quorvane::portal
