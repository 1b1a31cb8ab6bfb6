#include "app/webview.h"

#include <httplib.h>

#include <mutex>
#include <thread>

#include "platform/webview.h"
#include "util/log.h"

namespace quorvane::app {

namespace {

constexpr int kApiTries = 60;
constexpr auto kApiPause = std::chrono::milliseconds(500);
constexpr int kPageTries = 10;
constexpr auto kPagePause = std::chrono::milliseconds(300);
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr const char* kTitle = "Quorvane";
constexpr int kWidth = 1366;
constexpr int kHeight = 768;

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

// Checks blankness at every attempt: an app that mounted late is left alone.
const std::string kWatchdog = R"JS((function () {
  var MAX_ATTEMPTS = 10;
  var DELAY_MS = 1500;
  function isBlank() {
    var body = document.body;
    if (!body) return true;
    if (body.children.length === 0) return true;
    var root = document.getElementById('root') || document.getElementById('__next');
    if (root && root.children.length === 0) return true;
    return false;
  }
  function attempt(n) {
    if (n > MAX_ATTEMPTS) {
      console.log('[Watchdog] Max attempts reached, giving up');
      return;
    }
    if (!isBlank()) return;
    console.log('[Watchdog] Page appears blank, checking server (attempt ' + n + '/' + MAX_ATTEMPTS + ')');
    fetch('/api/nodeinfo', { cache: 'no-store' }).then(function (res) {
      if (res.ok && isBlank()) {
        console.log('[Watchdog] Server ready but page blank, reloading...');
        window.location.reload();
      }
    }, function () {
      setTimeout(function () { attempt(n + 1); }, DELAY_MS);
    });
  }
  setTimeout(function () { attempt(1); }, DELAY_MS);
  if (document.readyState === 'complete') {
    setTimeout(function () { attempt(1); }, 500);
  } else {
    window.addEventListener('load', function () {
      setTimeout(function () { attempt(1); }, 1000);
    });
  }
})();
)JS";

// Runs on the window's UI thread, once its loop runs.
void setWindowIcon(platform::WebviewWindow& window) {
  std::string path;
  {
    std::lock_guard lock(state().mu);
    path = state().iconPath;
  }
  if (path.empty()) return;
  auto st = window.setIcon(path);
  if (!st) {
    if (st.error().message() == "window closed") {
      log::write_line("[WEBVIEW] Could not find window to set icon");
    } else {
      log::line("[WEBVIEW] Could not load icon: {}", st.error());
    }
    return;
  }
  log::write_line("[WEBVIEW] Window icon set successfully");
}

void windowThread(std::string url) {
  log::write_line("[WEBVIEW] Opening portal in native webview window...");
  waitForPortal(url, realPortalProbe());
  auto created = platform::WebviewWindow::create(true);
  if (created) {
    std::shared_ptr<platform::WebviewWindow> window = std::move(*created);
    window->setTitle(kTitle);
    log::line("[WEBVIEW] Opening at {}x{}", kWidth, kHeight);
    window->setSize(kWidth, kHeight);
    window->addUserScript(kWatchdog);
    window->navigate(url);
    log::line("Portal opened in webview at {}", url);
    window->dispatch([window] { setWindowIcon(*window); });
    window->run();
    log::write_line("[WEBVIEW] Window closed, app continues running in tray");
    window->destroy();
  } else {
    log::line("[WEBVIEW] Could not create window: {}", created.error());
  }
  std::lock_guard lock(state().mu);
  state().webviewOpen = false;
}

}  // namespace

const std::string& watchdogScript() { return kWatchdog; }

PortalProbe realPortalProbe() {
  PortalProbe p;
  p.get = [](const std::string& url) {
    // "http://host:port/path": the client takes the origin, the request the path.
    auto slash = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    std::string origin = slash == std::string::npos ? url : url.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    httplib::Client client(origin);
    client.set_connection_timeout(kProbeLimit);
    client.set_read_timeout(kProbeLimit);
    client.set_write_timeout(kProbeLimit);
    auto res = client.Get(path);
    return res ? res->status : 0;
  };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return p;
}

void waitForPortal(const std::string& url, const PortalProbe& probe) {
  bool ready = false;
  for (int i = 0; i < kApiTries; ++i) {
    if (probe.get(url + "/api/nodeinfo") == 200) {
      log::write_line("[WEBVIEW] HTTP server is ready");
      ready = true;
      break;
    }
    if (i % 5 == 0) log::line("[WEBVIEW] Waiting for HTTP server... (attempt {}/{})", i + 1, kApiTries);
    probe.sleep(kApiPause);
  }
  if (!ready) log::write_line("[WEBVIEW] Warning: HTTP server may not be fully ready, opening anyway");
  for (int i = 0; i < kPageTries; ++i) {
    if (probe.get(url) == 200) {
      log::write_line("[WEBVIEW] HTML page is ready");
      break;
    }
    probe.sleep(kPagePause);
  }
}

void SetIconPath(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().iconPath = path;
}

void OpenWebviewWindow() {
  const bool supported = platform::webviewSupported();
  std::string url;
  {
    std::lock_guard lock(state().mu);
    if (state().webviewOpen) {
      log::write_line("[WEBVIEW] Window already open");
      return;
    }
    if (state().webviewURL.empty()) {
      log::write_line("[WEBVIEW] URL not set yet");
      return;
    }
    url = state().webviewURL;
    if (supported) state().webviewOpen = true;
  }
  if (!supported) {
    log::line("[WEBVIEW] Native web-view is not available here; open {} in a browser", url);
    return;
  }
  // The window thread belongs to the process, like the tray: it ends with its window.
  std::thread(windowThread, url).detach();
}

void openWebview(const std::string& url) {
  {
    std::lock_guard lock(state().mu);
    state().webviewURL = url;
  }
  OpenWebviewWindow();
}

}  // namespace quorvane::app
