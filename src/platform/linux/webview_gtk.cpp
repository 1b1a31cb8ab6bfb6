#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <mutex>

#include "platform/linux/gtk_ui.h"
#include "platform/webview.h"

namespace quorvane::platform {

// Widgets are touched on the UI thread only; `mu` guards `closed`, which the window
// thread waits on.
struct WebviewWindow::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  void markClosed() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

namespace {

// The user's close request: the window stays until its owner destroys it, so the owner
// decides what happens first.
gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebviewWindow::Impl*>(data)->markClosed();
  return TRUE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<WebviewWindow::Impl*>(data);
  impl->window = nullptr;
  impl->view = nullptr;
  impl->markClosed();
}

}  // namespace

bool webviewSupported() { return gtk::uiLoopRunning(); }

WebviewWindow::WebviewWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebviewWindow::~WebviewWindow() { destroy(); }

Result<std::unique_ptr<WebviewWindow>> WebviewWindow::create(bool devTools) {
  if (!webviewSupported()) return fail("web-view not available");
  auto impl = std::make_shared<Impl>();
  bool ran = gtk::runOnUi([&] {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    impl->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(settings, devTools ? TRUE : FALSE);
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(onDeleteEvent), impl.get());
    g_signal_connect(impl->window, "destroy", G_CALLBACK(onDestroy), impl.get());
  });
  if (!ran) return fail("web-view not available");
  return std::unique_ptr<WebviewWindow>(new WebviewWindow(std::move(impl)));
}

void WebviewWindow::setTitle(const std::string& title) {
  gtk::runOnUi([impl = impl_, title] {
    if (impl->window) gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  });
}

void WebviewWindow::setSize(int width, int height) {
  gtk::runOnUi([impl = impl_, width, height] {
    if (impl->window) gtk_window_set_default_size(GTK_WINDOW(impl->window), width, height);
  });
}

void WebviewWindow::addUserScript(const std::string& script) {
  gtk::runOnUi([impl = impl_, script] {
    if (!impl->view) return;
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(impl->view), us);
    webkit_user_script_unref(us);
  });
}

void WebviewWindow::navigate(const std::string& url) {
  gtk::runOnUi([impl = impl_, url] {
    if (impl->view) webkit_web_view_load_uri(impl->view, url.c_str());
  });
}

void WebviewWindow::dispatch(std::function<void()> fn) { gtk::postToUi(std::move(fn)); }

Status WebviewWindow::setIcon(const std::string& path) {
  if (!impl_->window) return fail("window closed");
  GError* err = nullptr;
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(impl_->window), path.c_str(), &err)) {
    std::string reason = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fail("{}", reason);
  }
  return ok();
}

void WebviewWindow::run() {
  bool shown = gtk::runOnUi([impl = impl_] {
    if (impl->window) gtk_widget_show_all(impl->window);
  });
  if (!shown) return;
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->closed || !gtk::uiLoopRunning(); });
}

void WebviewWindow::destroy() {
  if (!impl_) return;
  bool ran = gtk::runOnUi([impl = impl_] {
    if (impl->window) gtk_widget_destroy(impl->window);
  });
  // When the UI thread is gone the widgets can no longer fire signals at `impl`; when it
  // did not answer, keep `impl` alive for them rather than risk a late signal.
  if (!ran && gtk::uiLoopRunning()) new std::shared_ptr<Impl>(impl_);
  impl_.reset();
}

}  // namespace quorvane::platform
