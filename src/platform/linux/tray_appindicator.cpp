// The graphical tray: an indicator icon exported over the session bus, its menu a GTK
// menu. The thread that calls `run` becomes the desktop's UI thread, which also runs
// the web-view windows.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/gtk_ui.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "util/file.h"

namespace quorvane::platform {

namespace {

class AppIndicatorTray : public Tray {
 public:
  AppIndicatorTray() {
    gtk::setUiLoopRunning(false);
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new("quorvane", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  ~AppIndicatorTray() override = default;  // lives until the process ends

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    gtk::setUiLoopRunning(true);
    if (onReady) onReady();
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    bool quitEarly;
    {
      std::lock_guard lock(mu_);
      quitEarly = quit_;
    }
    if (!quitEarly) gtk_main();
    gtk::setUiLoopRunning(false);
    if (onExit) onExit();
  }

  void setIcon(std::span<const std::uint8_t> icon) override {
    // The indicator takes an image file; it is written beside the program's other
    // temporary files, one per user.
    auto path = tempDir() / fmt::format("quorvane-tray-{}.ico", ::getuid());
    if (!file::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()),
                                 0644))
      return;
    gtk::runOnUi([this, p = path.string()] { app_indicator_set_icon_full(indicator_, p.c_str(), "Quorvane"); });
  }

  void setTooltip(const std::string& tooltip) override {
    gtk::runOnUi([this, tooltip] { app_indicator_set_title(indicator_, tooltip.c_str()); });
  }

  ItemId addMenuItem(const std::string& title, const std::string& tooltip) override {
    ItemId id;
    {
      std::lock_guard lock(mu_);
      id = items_++;
    }
    gtk::runOnUi([this, title, tooltip, id] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      gtk_widget_set_tooltip_text(item, tooltip.c_str());
      g_object_set_data(G_OBJECT(item), "quorvane-item", GINT_TO_POINTER(id + 1));
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
      gtk_widget_show(item);
    });
    return id;
  }

  void addSeparator() override {
    gtk::runOnUi([this] {
      GtkWidget* sep = gtk_separator_menu_item_new();
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
      gtk_widget_show(sep);
    });
  }

  std::optional<ItemId> waitClick(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return quit_ || !clicks_.empty(); })) return std::nullopt;
    if (clicks_.empty()) return std::nullopt;
    ItemId id = clicks_.front();
    clicks_.pop_front();
    return id;
  }

  void quit() override {
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      quit_ = true;
    }
    cv_.notify_all();
    gtk::postToUi([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

 private:
  static void onActivate(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    ItemId id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quorvane-item")) - 1;
    {
      std::lock_guard lock(tray->mu_);
      tray->clicks_.push_back(id);
    }
    tray->cv_.notify_all();
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ItemId> clicks_;
  int items_ = 0;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Tray> makeTray() {
  if (gtk::initDesktop()) return std::make_unique<AppIndicatorTray>();
  return std::make_unique<HeadlessTray>();
}

}  // namespace quorvane::platform
