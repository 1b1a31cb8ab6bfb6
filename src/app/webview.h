#pragma once
// The native window that shows the portal. At most one window is open at a time; it is
// opened on a thread of its own once the portal answers, and closing it closes only the
// window. Where no window can be shown (no web-view engine built in, no display or no
// session bus), window mode keeps the process running like headless mode and "Open App"
// says where the portal is. The state (address, icon path, open flag) is process-wide
// and guarded by one mutex.

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::app {

/// Records the icon file written at process start ("" when none).
void SetIconPath(const std::string& path);
/// Opens the window when an address is set and no window is open; returns at once.
/// Writes "[WEBVIEW] Window already open" or "[WEBVIEW] URL not set yet" otherwise.
void OpenWebviewWindow();
/// Records the portal's address and opens the window; returns at once.
void openWebview(const std::string& url);

/// How the window thread reaches the portal before it opens the window. `get` answers
/// the HTTP status of a GET (0 when no answer came); `sleep` waits between tries.
struct PortalProbe {
  std::function<int(const std::string& url)> get;
  std::function<void(std::chrono::milliseconds)> sleep;
};
/// The real probe: GETs with a whole-request limit of 2 s, real sleeps.
PortalProbe realPortalProbe();
/// Waits for the portal's API ("/api/nodeinfo" answering 200, at most 60 tries 500 ms
/// apart), then for its page (`url` answering 200, at most 10 tries 300 ms apart),
/// writing the window's progress lines. Goes on after the last try either way.
void waitForPortal(const std::string& url, const PortalProbe& probe);

/// The page script that reloads a page that stayed blank while the portal answers.
const std::string& watchdogScript();

}  // namespace quorvane::app
