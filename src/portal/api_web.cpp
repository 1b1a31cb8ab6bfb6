// The site browser ("/proxy/<name>/...", "/browse/<name>/...") and its bookmarks.
//
// Everything under these routes comes from another party (or is the node's own site shown
// as one), so every answer, error pages included, is sandboxed: its scripts run in an
// opaque origin and cannot call the API.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "chain/registry.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "node/web/http_proxy.h"
#include "node/web/site_files.h"
#include "p2p/ids/encoding.h"
#include "portal/answer.h"
#include "portal/site_rewrite.h"
#include "portal/web_browser.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kOwnershipTimeout = 10s;
constexpr auto kFetchTimeout = 30s;
constexpr std::string_view kMismatch = "Domain ownership mismatch between local cache and blockchain";

void sandbox(Response& res) {
  res.headers.erase("Content-Security-Policy");
  res.headers.erase("X-Content-Type-Options");
  res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups");
  res.set_header("X-Content-Type-Options", "nosniff");
}

void plainError(Response& res, int status, std::string_view message) {
  write_error(res, status, message);
  sandbox(res);
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string htmlEscape(std::string_view s) { return node::web::htmlEscape(s); }

void serveError(Response& res, std::string_view domain, std::string_view message) {
  const std::string d = htmlEscape(domain);
  res.status = 502;
  res.set_content(fmt::format(R"(<!DOCTYPE html>
<html>
<head>
<title>Error - {0}</title>
<style>
body {{ font-family: sans-serif; background: #f5f5f5; margin: 0; padding: 40px; }}
.box {{ max-width: 600px; margin: 0 auto; background: #fff; border-radius: 12px; padding: 32px;
  box-shadow: 0 4px 16px rgba(0,0,0,0.1); }}
h1 {{ color: #d32f2f; }}
p {{ color: #555; }}
a {{ display: inline-block; margin-top: 16px; padding: 10px 20px; background: #667eea; color: #fff;
  border-radius: 6px; text-decoration: none; }}
</style>
</head>
<body>
<div class="box">
<h1>⚠️ Error Loading {0}</h1>
<p>{1}</p>
<a href="/">← Back to Browser</a>
</div>
</body>
</html>
)",
                              d, htmlEscape(message)),
                  "text/html; charset=utf-8");
  sandbox(res);
}

std::string_view ownSiteType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css"},   {".js", "application/javascript"},
      {".json", "application/json"},         {".png", "image/png"},  {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},  {".svg", "image/svg+xml"},
  };
  const auto slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos)
    for (const auto& [ext, type] : kTypes)
      if (base.substr(dot) == ext) return type;
  return "application/octet-stream";
}

std::string replaceEvery(std::string s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The node's own site, read locally. The folder is left only by path components: the
// resolved file (links followed) must lie inside the resolved folder.
void serveOwnWebsite(const std::string& dataDir, Response& res, std::string_view resourcePath, std::string_view domain) {
  const fs::path wwwDir = fs::path(dataDir) / "www";
  std::string clean(resourcePath);
  for (char& c : clean)
    if (c == '\\') c = '/';
  while (clean.find("../") != std::string::npos || clean.find("./") != std::string::npos) {
    clean = replaceEvery(clean, "../", "/");
    clean = replaceEvery(clean, "./", "/");
  }
  while (clean.find("//") != std::string::npos) clean = replaceEvery(clean, "//", "/");
  if (clean.empty() || clean == "/") clean = "/index.html";
  const std::string rel = clean.substr(clean.front() == '/' ? 1 : 0);
  fs::path filePath = wwwDir / rel;
  log::line("[OWN WEBSITE] resourcePath={}, cleanPath={}, relPath={}, filePath={}", log::sanitize(resourcePath),
            log::sanitize(clean), log::sanitize(rel), log::sanitize(filePath.string()));
  if (rel.find('\0') != std::string::npos || rel == ".." || rel.ends_with("/..")) return plainError(res, 403, "Forbidden");

  std::error_code ec;
  if (fs::is_directory(filePath, ec)) filePath /= "index.html";
  const fs::path realWww = fs::canonical(wwwDir, ec);
  if (ec) return plainError(res, 404, "Not found");
  const fs::path realFile = fs::canonical(filePath, ec);
  if (ec) return plainError(res, ec == std::errc::no_such_file_or_directory ? 404 : 500,
                            ec == std::errc::no_such_file_or_directory ? "Not found" : "Internal server error");
  const auto [w, f] = std::mismatch(realWww.begin(), realWww.end(), realFile.begin(), realFile.end());
  if (w != realWww.end()) return plainError(res, 403, "Forbidden");
  if (!fs::is_regular_file(realFile, ec)) return plainError(res, 404, "Not found");
  const auto size = fs::file_size(realFile, ec);
  if (ec) return plainError(res, 500, "Internal server error");
  if (size > node::web::kMaxSiteFile) return plainError(res, 500, "File too large");

  std::ifstream in(realFile, std::ios::binary);
  if (!in) return plainError(res, 500, "Internal server error");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return plainError(res, 500, "Internal server error");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string_view type = ownSiteType(filePath.filename().string());
  std::string body;
  if (type.find("text/html") != std::string_view::npos) {
    body = rewriteLinks(bytes, domain);
  } else if (type.find("text/css") != std::string_view::npos) {
    body = rewriteCSSUrls(bytes, domain, clean);
  } else {
    body = std::move(bytes);
  }
  res.status = 200;
  res.set_content(std::move(body), std::string(type));
  sandbox(res);
}

chain::ChainConfig chainConfigOf(const node::Node& n) {
  if (!n.settings) return {};
  const auto& s = *n.settings;
  return chain::ChainConfig{s.chainRPC, s.registryContract, s.tokenContract, s.faucetContract, s.managePeersContract};
}

enum class SiteRoute { Proxy, Browse };

}  // namespace

// The common path of both routes: name, resolution, ownership, own site or fetch.
static void serveSite(node::Node* node, node::HTTPProxy* proxy, const Request& req, Response& res, SiteRoute route) {
  const bool isProxy = route == SiteRoute::Proxy;
  const std::string_view prefix = isProxy ? "/proxy/" : "/browse/";
  const std::string_view tag = isProxy ? "[PROXY]" : "[BROWSE]";
  const std::string_view rest = std::string_view(req.path).substr(prefix.size());
  std::string name(rest.substr(0, rest.find('/')));
  const std::string sitePath =
      rest.find('/') == std::string_view::npos ? "/" : "/" + std::string(rest.substr(rest.find('/') + 1));
  if (!name.ends_with(".tovr")) name += ".tovr";
  const auto failWith = [&](int status, std::string_view message) {
    if (isProxy) return plainError(res, status, message);
    serveError(res, name, message);
  };
  if (isProxy && rest.empty()) return plainError(res, 400, "Domain required");
  if (!node) return failWith(404, "Domain not found: node not running");

  auto owner = node->ResolveDomain(std::string_view(name).substr(0, name.size() - 5));
  if (!owner) {
    if (!isProxy) log::line("[BROWSE] Domain resolution failed for {}: {}", log::sanitize(name), owner.error());
    return failWith(404, fmt::format("Domain not found: {}", owner.error()));
  }
  if (!isProxy) log::line("[BROWSE] Domain {} resolved to peer ID: {}", log::sanitize(name), *owner);

  auto verified = chain::VerifyDomainOnBlockchain(node->ctx.with_timeout(kOwnershipTimeout), chainConfigOf(*node),
                                                  name, *owner);
  if (!verified) {
    log::line("{} Blockchain verification unavailable for {} (likely bootnode offline), trusting local cache: {}",
              tag, log::sanitize(name), verified.error());
  } else if (!*verified) {
    log::line("{} Domain {} failed blockchain verification - ownership mismatch", tag, log::sanitize(name));
    return failWith(403, kMismatch);
  }

  if (*owner == node->PeerID()) return serveOwnWebsite(node->dataDir, res, sitePath, name);

  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : req.headers) headers.try_emplace(canonicalHeaderKey(k), v);
  node::HTTPProxy fallback(node, 0);
  node::HTTPProxy& fetcher = proxy ? *proxy : fallback;
  auto answer = fetcher.ForwardRequest(node->ctx.with_timeout(kFetchTimeout), *owner, req.method, sitePath, headers);
  if (!answer) return failWith(500, fmt::format("Failed to fetch content: {}", answer.error()));

  const json::Json& a = *answer;
  const int status = a.contains("status_code") && a["status_code"].is_number_integer() ? a["status_code"].get<int>() : 0;
  std::string body = a.contains("body") && a["body"].is_string() ? a["body"].get<std::string>() : "";
  const bool isBase64 = a.contains("is_base64") && a["is_base64"].is_boolean() && a["is_base64"].get<bool>();
  std::string contentType;
  if (a.contains("headers") && a["headers"].is_object()) {
    for (const auto& [k, v] : a["headers"].items()) {
      if (!v.is_string() || !node::web::isSafePeerHeader(k, v.get_ref<const std::string&>())) continue;
      if (k == "Content-Type") contentType = v.get<std::string>();
      res.set_header(canonicalHeaderKey(k), v.get<std::string>());
    }
  }
  if (isProxy)
    log::line("[BROWSER DEBUG] Response for {}: StatusCode={}, ContentType={}, IsBase64={}, BodySize={}",
              log::sanitize(sitePath), status, log::sanitize(contentType), isBase64, body.size());
  if (isBase64) {
    if (isProxy) log::line("[BROWSER DEBUG] Decoding base64 for {} (encoded size: {})", log::sanitize(sitePath), body.size());
    auto bytes = node::web::base64Decode(body);
    if (!bytes) {
      res.headers.clear();
      return failWith(500, fmt::format("Failed to decode base64 content: {}", bytes.error()));
    }
    body = std::move(*bytes);
    if (isProxy) log::line("[BROWSER DEBUG] Decoded to {} bytes", body.size());
  }
  if (contentType.find("text/html") != std::string::npos) {
    body = rewriteLinks(body, name);
  } else if (isProxy && contentType.find("text/css") != std::string::npos) {
    body = rewriteCSSUrls(body, name, sitePath);
  }
  res.status = status;
  res.set_content(std::move(body), contentType.empty() ? std::string("application/octet-stream") : contentType);
  sandbox(res);
}

void WebBrowser::serveProxy(const Request& req, Response& res) { serveSite(node_, proxy_, req, res, SiteRoute::Proxy); }

void WebBrowser::serveBrowse(const Request& req, Response& res) { serveSite(node_, proxy_, req, res, SiteRoute::Browse); }

namespace {

// The "domain" of a bookmark request, or empty when the body is not JSON or has none.
std::string bookmarkDomain(const Request& req) {
  auto doc = json::parse(req.body);
  if (!doc || !doc->is_object()) return {};
  auto d = doc->find("domain");
  return d != doc->end() && d->is_string() ? d->get<std::string>() : std::string();
}

template <typename Change>
void changeBookmark(node::Node* node, const Request& req, Response& res, Change change) {
  const std::string domain = bookmarkDomain(req);
  if (domain.empty()) return write_json_failure(res, "invalid request");
  if (!node) return write_json_failure(res, "node not running");
  if (auto st = change(domain); !st) return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

}  // namespace

void WebBrowser::apiBookmarks(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET", "POST"}, MethodRefusal::JsonLower)) return;
  if (req.method == "GET") {
    auto list = node_ ? node_->GetBookmarks(node_->ctx) : Result<std::vector<std::string>>(fail("node not running"));
    if (!list)
      return write_json(res, json::Json{{"success", false}, {"error", list.error().message()},
                                        {"bookmarks", json::Json::array()}});
    return write_json(res, json::Json{{"success", true}, {"bookmarks", *list}});
  }
  changeBookmark(node_, req, res, [&](const std::string& d) { return node_->AddBookmark(node_->ctx, d); });
}

void WebBrowser::apiDeleteBookmark(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  changeBookmark(node_, req, res, [&](const std::string& d) { return node_->DeleteBookmark(node_->ctx, d); });
}

}  // namespace quorvane::portal
