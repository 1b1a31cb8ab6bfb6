// Self-update and restart routes. The download runs inside its request; the web app polls
// the progress meanwhile. A restart answers first and ends the process 500 ms later.

#include <chrono>
#include <filesystem>

#include "node/core/node.h"
#include "portal/web_browser.h"
#include "util/file.h"
#include "util/task_group.h"

namespace quorvane::portal {

namespace {

constexpr auto kRestartDelay = std::chrono::milliseconds(500);

}  // namespace

void WebBrowser::apiCheckUpdates(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  auto out = node_->CheckForUpdates(Context::background());
  if (!out) return write_json_failure(res, out.error().message());
  write_json(res, *out);
}

void WebBrowser::apiDownloadUpdate(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  if (auto st = node_->DownloadUpdate(Context::background()); !st) return write_json_failure(res, st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiDownloadProgress(const Request&, Response& res) {
  write_json(res, json::Json{{"success", true}, {"percent", node_ ? node_->GetDownloadProgress() : 0}});
}

void WebBrowser::apiApkPath(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::JsonLower)) return;
  if (!node_) return write_json_failure(res, kNoNode);
  auto path = std::filesystem::path(node_->dataDir) / "quorvane.apk";
  std::error_code ec;
  bool present = std::filesystem::exists(path, ec);
  if (!present && !ec) return write_json_failure(res, "APK not found");
  write_json(res, json::Json{{"success", true}, {"path", path.string()}});
}

void WebBrowser::apiRestart(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  if (!node_ || !node_->tasks) return write_json_failure(res, kNoNode);
  node::Node* n = node_;
  // The task group's scope ends when the node closes; the restart then does not happen.
  bool started = n->tasks->spawn("restart", [n](const Context& ctx) {
    if (ctx.sleep_for(kRestartDelay)) n->Restart();
  });
  if (!started) return write_json_failure(res, "restart could not be scheduled");
  write_json(res, json::Json{{"success", true}});
}

}  // namespace quorvane::portal
