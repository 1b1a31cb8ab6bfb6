#pragma once
// A native window that shows one web page.
//
// The window lives on the desktop's UI thread, the thread that runs the graphical tray's
// message loop (`Tray::run`). Every method may be called from any other thread: it hands
// its work to the UI thread and waits for it (at most a few seconds; when the UI thread
// no longer runs, the call does nothing). A function given to `dispatch` runs on the UI
// thread later; from there `setIcon` may be called directly.
//
// Where no web-view engine is built in, or the process runs without a display or a
// session bus, `webviewSupported` is false and `WebviewWindow::create` fails.

#include <functional>
#include <memory>
#include <string>

#include "util/error.h"

namespace quorvane::platform {

/// True when windows can be opened: an engine is built in and the graphical tray's UI
/// loop runs.
[[nodiscard]] bool webviewSupported();

class WebviewWindow {
 public:
  /// Creates the (not yet shown) window; `devTools` enables the page inspector.
  /// Errors: "web-view not available", or the engine's reason.
  static Result<std::unique_ptr<WebviewWindow>> create(bool devTools);
  /// Destroys the window if `destroy` has not done so.
  ~WebviewWindow();
  WebviewWindow(const WebviewWindow&) = delete;
  WebviewWindow& operator=(const WebviewWindow&) = delete;

  void setTitle(const std::string& title);
  /// The window's default size; the user may resize it.
  void setSize(int width, int height);
  /// Registers `script` to run in every page the window loads, before the page's own.
  void addUserScript(const std::string& script);
  void navigate(const std::string& url);
  /// Runs `fn` on the UI thread once it is idle; returns at once.
  void dispatch(std::function<void()> fn);
  /// Sets the window icon from an image file. UI thread only (from `dispatch`).
  /// Errors: the image loader's reason; "window closed" once it is gone.
  Status setIcon(const std::string& path);
  /// Shows the window and blocks until the user closes it (or it was destroyed).
  void run();
  /// Destroys the window; later calls do nothing.
  void destroy();

  struct Impl;

 private:
  explicit WebviewWindow(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::platform
