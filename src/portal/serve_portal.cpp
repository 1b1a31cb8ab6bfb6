// The web app: files of the compiled-in tree, with "index.html" for every missing name so
// that the app can route on the client.

#include <string>
#include <string_view>

#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The file name a request path asks for, before the leading "/" is removed.
std::string file_name_for(std::string_view path) {
  if (path == "/") return "/index.html";
  if (path.find('.') == std::string_view::npos) return std::string(path) + ".html";
  return std::string(path);
}

// The type for a name's ending; empty when the server is to detect it from the body.
std::string_view type_for(std::string_view name) {
  if (name.ends_with(".html")) return kHtml;
  if (name.ends_with(".js") || name.ends_with(".mjs")) return "application/javascript";
  if (name.ends_with(".css")) return "text/css";
  if (name.ends_with(".json")) return "application/json";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".mp3")) return "audio/mpeg";
  return {};
}

}  // namespace

void WebBrowser::servePortal(const Request& req, Response& res) {
  if (portal_ == nullptr || !portal_->present()) {
    write_error(res, 500, "Portal not found");
    return;
  }
  std::string name = file_name_for(req.path);
  std::string_view lookup = name;
  if (lookup.starts_with('/')) lookup.remove_prefix(1);

  auto file = portal_->read(lookup);
  if (!file) {
    auto index = portal_->read("index.html");
    if (!index) {
      write_not_found(res);
      return;
    }
    res.status = 200;
    res.set_content(std::string(*index), std::string(kHtml));
    return;
  }

  res.status = 200;
  std::string_view type = type_for(name);
  if (type.empty()) {
    res.body.assign(file->data(), file->size());
  } else {
    res.set_content(std::string(*file), std::string(type));
  }
}

}  // namespace quorvane::portal
