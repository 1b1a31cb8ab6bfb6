#include "app/webview.h"

#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace quorvane::app {

namespace {

struct WebviewState {
  std::mutex mu;
  std::string webviewURL;
  bool webviewOpen = false;
  std::string iconPath;
};

WebviewState& state() {
  static WebviewState s;
  return s;
}

}  // namespace

void SetIconPath(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().iconPath = path;
}

void OpenWebviewWindow() {
  std::string url;
  {
    std::lock_guard lock(state().mu);
    if (state().webviewOpen) {
      log::line("[WEBVIEW] Window already open");
      return;
    }
    if (state().webviewURL.empty()) {
      log::line("[WEBVIEW] URL not set yet");
      return;
    }
    url = state().webviewURL;
  }
  log::line("[WEBVIEW] Native web-view is not available in this build; open {} in a browser", url);
}

void openWebview(const std::string& url) {
  {
    std::lock_guard lock(state().mu);
    state().webviewURL = url;
  }
  OpenWebviewWindow();
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

}  // namespace quorvane::app
