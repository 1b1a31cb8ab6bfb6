#pragma once
// The native window that shows the portal. This build has no web-view engine: the
// window mode keeps the process running like headless mode, and "Open App" says where
// the portal is. The state (address, icon path, open flag) is process-wide and guarded
// by one mutex.

#include <string>

namespace quorvane::app {

/// Records the icon file written at process start ("" when none).
void SetIconPath(const std::string& path);
/// Opens the window when an address is set and no window is open; returns at once.
/// Writes "[WEBVIEW] Window already open" or "[WEBVIEW] URL not set yet" otherwise.
void OpenWebviewWindow();
/// Records the portal's address, opens the window and blocks the caller for ever.
[[noreturn]] void openWebview(const std::string& url);

}  // namespace quorvane::app
