// The user interface's stores and switches: the profile and its photo, the notification
// sounds, the window size and the private-peers settings. Every JSON route answers 200,
// a wrong method with {"success": false, "error": "method not allowed"}.

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "node/core/node.h"
#include "portal/web_browser.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

// GET answers the store under `key`; POST replaces it with a JSON object (or null).
template <typename Get, typename Save>
void storeRoute(const Request& req, Response& res, const char* key, Get get, Save save) {
  if (!allow_methods(req, res, {"GET", "POST"}, MethodRefusal::JsonLower)) return;
  if (req.method == "GET") {
    auto value = get();
    if (!value) {
      write_json(res, json::Json{{"success", false}, {"error", value.error().message()}, {key, json::Json::object()}});
      return;
    }
    write_json(res, json::Json{{"success", true}, {key, *value}});
    return;
  }
  auto body = json::parse(req.body);
  if (!body || !(body->is_object() || body->is_null())) {
    write_json_failure(res, "invalid request");
    return;
  }
  if (auto st = save(*body); !st) {
    write_json_failure(res, st.error().message());
    return;
  }
  write_json(res, json::Json{{"success", true}});
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string_view imageType(std::string_view name) {
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  return {};
}

}  // namespace

void WebBrowser::apiProfile(const Request& req, Response& res) {
  if (!node_) return write_json_failure(res, kNoNode);
  Context ctx = Context::background();
  storeRoute(
      req, res, "profile", [&] { return node_->GetProfile(ctx); },
      [&](const json::Json& v) { return node_->SaveProfile(ctx, v); });
}

void WebBrowser::apiNotificationSettings(const Request& req, Response& res) {
  if (!node_) return write_json_failure(res, kNoNode);
  Context ctx = Context::background();
  storeRoute(
      req, res, "settings", [&] { return node_->GetNotificationSettings(ctx); },
      [&](const json::Json& v) { return node_->SaveNotificationSettings(ctx, v); });
}

void WebBrowser::apiWindowState(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  auto body = json::parse(req.body);
  auto field = [&](const char* k) -> const json::Json* {
    if (!body || !body->is_object()) return nullptr;
    auto it = body->find(k);
    return it == body->end() ? nullptr : &*it;
  };
  if (!body || !body->is_object()) return write_json_failure(res, "invalid request");
  // Absent keys keep their zero value; present ones must have the field's type.
  bool maximized = false;
  std::int64_t width = 0, height = 0;
  if (auto* m = field("maximized"); m && !m->is_null()) {
    if (!m->is_boolean()) return write_json_failure(res, "invalid request");
    maximized = m->get<bool>();
  }
  for (auto [key, out] : {std::pair{"width", &width}, std::pair{"height", &height}}) {
    if (auto* v = field(key); v && !v->is_null()) {
      if (!v->is_number_integer()) return write_json_failure(res, "invalid request");
      *out = v->get<std::int64_t>();
    }
  }
  if (auto st = file::ensure_dir(node_->dataDir, 0755); !st) return write_json_failure(res, st.error().message());
  json::Record state;
  state["maximized"] = maximized;
  state["width"] = width;
  state["height"] = height;
  if (auto st = file::write_file_atomic(std::filesystem::path(node_->dataDir) / "window_state.json",
                                        json::indented(state), 0644);
      !st)
    return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::uploadProfilePhoto(const Request& req, Response& res) {
  // Same-origin only: no cross-origin grant on this answer.
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  // A malformed multipart body is refused by the server before it gets here.
  if (!req.is_multipart_form_data()) {
    log::line("[PROFILE PHOTO] Failed to parse form: request Content-Type isn't multipart/form-data");
    return write_json_failure(res, "failed to parse form: request Content-Type isn't multipart/form-data");
  }
  if (!req.has_file("photo")) {
    log::line("[PROFILE PHOTO] No file in form: http: no such file");
    return write_json_failure(res, "no file uploaded: http: no such file");
  }
  const auto& part = req.get_file_value("photo");
  auto dir = std::filesystem::path(node_->dataDir) / "profile";
  log::line("[PROFILE PHOTO] Creating profile directory: {}", dir.string());
  if (auto st = file::ensure_dir(dir, 0755); !st) {
    log::line("[PROFILE PHOTO] Failed to create directory: {}", st.error());
    return write_json_failure(res, "failed to create profile directory: " + st.error().message());
  }
  auto target = dir / "profilephoto.jpg";
  log::line("[PROFILE PHOTO] Saving to: {}", target.string());
  if (auto st = file::write_file_atomic(target, part.content, 0644); !st) {
    log::line("[PROFILE PHOTO] Failed to write file: {}", st.error());
    return write_json_failure(res, "failed to write file: " + st.error().message());
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string photoPath = fmt::format("/profile/profilephoto.jpg?t={}", now.count());
  log::line("[PROFILE PHOTO] Upload successful: {}", photoPath);
  write_json(res, json::Json{{"success", true}, {"photoPath", photoPath}});
}

void WebBrowser::serveProfilePhoto(const Request& req, Response& res) {
  std::string_view name(req.path);
  name.remove_prefix(std::string_view("/profile/").size());
  if (!name.empty() && (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
                        name.find('\\') != std::string_view::npos))
    return write_error(res, 403, "Forbidden");
  if (name.empty() || !node_) return write_not_found(res);
  auto path = std::filesystem::path(node_->dataDir) / "profile" / std::string(name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return write_not_found(res);
  auto data = file::read_file(path);
  if (!data) return write_not_found(res);
  res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
  std::string modified = httpDate(st.st_mtime);
  res.set_header("Last-Modified", modified);
  if (req.get_header_value("If-Modified-Since") == modified) {
    res.status = 304;
    return;
  }
  res.status = 200;
  std::string_view type = imageType(name);
  if (type.empty()) {
    res.body = std::move(*data);
  } else {
    res.set_content(std::move(*data), std::string(type));
  }
}

void WebBrowser::apiPrivatePeers(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET", "POST"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  Context ctx = Context::background();
  if (req.method == "GET") {
    auto s = node_->GetPrivatePeersSettings(ctx);
    json::Json out = s ? *s : json::Json{{"enabled", false}, {"peers", nullptr}, {"tunEnabled", false}};
    out["success"] = true;
    write_json(res, out);
    return;
  }
  auto body = json::parse(req.body);
  if (!body) return write_json_failure(res, "invalid request: " + body.error().message());
  if (!body->is_object()) return write_json_failure(res, "invalid request: body is not a JSON object");
  auto boolean = [&](const char* key) -> std::optional<bool> {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return false;
    if (!it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  auto enabled = boolean("enabled");
  auto tun = boolean("tunEnabled");
  json::Json peers = nullptr;
  if (auto it = body->find("peers"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return write_json_failure(res, "invalid request: \"peers\" is not a list");
    peers = *it;
  }
  if (!enabled || !tun) return write_json_failure(res, "invalid request: \"enabled\" and \"tunEnabled\" must be booleans");
  if (auto st = node_->SavePrivatePeersSettings(ctx, *enabled, peers, *tun); !st)
    return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

}  // namespace quorvane::portal
