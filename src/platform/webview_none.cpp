// Builds without a web-view engine: no window can be opened.
#include "platform/webview.h"

namespace quorvane::platform {

struct WebviewWindow::Impl {};

bool webviewSupported() { return false; }

WebviewWindow::WebviewWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewWindow::~WebviewWindow() = default;
Result<std::unique_ptr<WebviewWindow>> WebviewWindow::create(bool) { return fail("web-view not available"); }
void WebviewWindow::setTitle(const std::string&) {}
void WebviewWindow::setSize(int, int) {}
void WebviewWindow::addUserScript(const std::string&) {}
void WebviewWindow::navigate(const std::string&) {}
void WebviewWindow::dispatch(std::function<void()>) {}
Status WebviewWindow::setIcon(const std::string&) { return fail("web-view not available"); }
void WebviewWindow::run() {}
void WebviewWindow::destroy() {}

}  // namespace quorvane::platform
