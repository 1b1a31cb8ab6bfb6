// The desktop window and tray of a node in window mode, on a virtual X display with a
// private session bus. A stand-in for the desktop's tray host (it owns the watcher name
// of the status-notifier protocol) records the tray item; the menu is read and clicked
// over the bus as a desktop panel would. Checked: the window's title and size, a
// screenshot of the page it shows, the menu's rows and the tray title, "Open App" while
// the window is open, the user's close request (the portal keeps serving), "Open App"
// after it, and "Quit"; then a display without a session bus, where window mode serves
// like headless mode.

#include <gtest/gtest.h>

#include "harness.h"

#if QV_DESKTOP_BUILT
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <filesystem>
#include <fstream>
#include <regex>
#endif

using namespace e2e;

#if QV_DESKTOP_BUILT
namespace {

namespace fs = std::filesystem;

const std::string kPortal = "http://127.0.0.1:8080";

bool onPath(const std::string& name) {
  return run({"sh", "-c", "command -v " + name}).status == 0;
}

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The tray host's watcher, served on a thread of its own; it records the items that
// register. Its connection also makes the test's own calls.
class Watcher {
 public:
  struct Item {
    std::string bus;   // the item's unique bus name
    std::string path;  // its object path
  };

  explicit Watcher(const std::string& address) : address_(address) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return ready_; });
  }
  ~Watcher() {
    // Quit from inside the loop, so a quit can never come before the loop runs.
    if (loop_) {
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, g_main_loop_get_context(loop_));
      g_source_unref(quit);
    }
    if (thread_.joinable()) thread_.join();
  }

  bool ready() {
    std::lock_guard lock(mu_);
    return conn_ != nullptr;
  }
  std::optional<Item> item() {
    std::lock_guard lock(mu_);
    return item_;
  }

  /// A call on the bus; nullptr (and a test failure) when it fails.
  GVariant* call(const Item& it, const std::string& path, const char* iface, const char* method, GVariant* args) {
    std::string error;
    GVariant* r = tryCall(it, path, iface, method, args, error);
    if (!r) ADD_FAILURE() << method << ": " << error;
    return r;
  }

  /// A call on the bus; nullptr with the bus's error text in `error` when it fails.
  GVariant* tryCall(const Item& it, const std::string& path, const char* iface, const char* method, GVariant* args,
                    std::string& error) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, it.bus.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
      error = err ? err->message : "?";
      if (err) g_error_free(err);
    }
    return r;
  }

  /// A property of the tray item, as text (strings and object paths).
  std::string property(const Item& it, const char* name) {
    GVariant* r = call(it, it.path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(inner, nullptr)
                          : "";
    g_variant_unref(inner);
    g_variant_unref(r);
    return out;
  }

 private:
  static void onMethod(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* arg = nullptr;
      g_variant_get(params, "(&s)", &arg);
      Item it;
      if (arg[0] == '/') {
        it = {sender, arg};
      } else {
        it = {arg, "/StatusNotifierItem"};
      }
      std::lock_guard lock(self->mu_);
      self->item_ = it;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**,
                         gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    if (self->item_) g_variant_builder_add(&b, "s", (self->item_->bus + self->item_->path).c_str());
    return g_variant_builder_end(&b);
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {onMethod, onGet, nullptr, {}};
    if (conn) {
      g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    } else if (err) {
      g_error_free(err);
    }
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    if (conn) g_object_unref(conn);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  GDBusConnection* conn_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::optional<Item> item_;
};

struct MenuRow {
  int id;
  std::string label;  // "-" for a separator
};

std::vector<MenuRow> menuRows(Watcher& w, const Watcher::Item& it, const std::string& menuPath) {
  std::vector<MenuRow> rows;
  GVariant* r = w.call(it, menuPath, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                       g_variant_new_strv(nullptr, 0)));
  if (!r) return rows;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    const char* type = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) rows.push_back({id, type && std::string(type) == "separator" ? "-" : (label ? label : "")});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return rows;
}

GVariant* clickArgs(int id) { return g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u); }

void clickRow(Watcher& w, const Watcher::Item& it, const std::string& menuPath, int id) {
  GVariant* r = w.call(it, menuPath, "com.canonical.dbusmenu", "Event", clickArgs(id));
  if (r) g_variant_unref(r);
}

// A click on a row that ends the process at once: the process may be gone before it
// answers the click, so the bus's "disconnected without replying" is an answer too.
void clickRowThatEndsTheProcess(Watcher& w, const Watcher::Item& it, const std::string& menuPath, int id) {
  std::string error;
  GVariant* r = w.tryCall(it, menuPath, "com.canonical.dbusmenu", "Event", clickArgs(id), error);
  if (r) {
    g_variant_unref(r);
    return;
  }
  EXPECT_NE(error.find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << "Event: " << error;
}

// The top-level window with this title, or 0.
Window findWindow(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      if (title == name) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// What a window manager sends when the user clicks the close button.
bool requestClose(const std::string& display, const std::string& title) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window w = findWindow(d, title);
  if (w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
  XCloseDisplay(d);
  return w != 0;
}

// The size xwininfo reports for the window named `title`; nullopt when there is none.
std::optional<std::pair<int, int>> windowSize(const std::string& display, const std::string& title) {
  auto r = run({"xwininfo", "-display", display, "-name", title}, 10s);
  if (r.status != 0) return std::nullopt;
  std::smatch w, h;
  static const std::regex rw("Width: (\\d+)"), rh("Height: (\\d+)");
  if (!std::regex_search(r.out, w, rw) || !std::regex_search(r.out, h, rh)) return std::nullopt;
  return std::make_pair(std::stoi(w[1]), std::stoi(h[1]));
}

}  // namespace

TEST(UiWindow, WindowAndTrayMenuOverTheSessionBus) {
  for (const char* tool : {"Xvfb", "dbus-daemon", "xwininfo", "import", "identify"})
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed";
  Net net;
  auto scratch = scratch_dir("ui_window");
  auto runtime = scratch / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  Proc xvfb("xvfb", "", {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"});
  // -displayfd prints the number of the display it picked once it serves.
  std::string number;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& l : xvfb.lines())
          if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) number = l;
        return !number.empty();
      },
      20s))
      << "no display";
  const std::string display = ":" + number;
  const std::string busAddress = "unix:path=" + (scratch / "bus").string();
  // A session bus that starts no services of its own (accessibility and the like), so
  // nothing outlives the scenario.
  auto busConfig = scratch / "bus.conf";
  std::ofstream(busConfig) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << busAddress << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  Proc bus("dbus", "", {"dbus-daemon", "--config-file=" + busConfig.string(), "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.wait_line("unix:", 20s));
  Watcher watcher(busAddress);
  ASSERT_TRUE(watcher.ready());

  Proc node("node", "",
            {quorvane_bin().string(), "-datadir", (scratch / "node").string(), "-proxy", "0", "-listenport", "6001"},
            {{"DISPLAY", display},
             {"DBUS_SESSION_BUS_ADDRESS", busAddress},
             {"XDG_RUNTIME_DIR", runtime.string()},
             {"HOME", scratch.string()},
             {"TMPDIR", scratch.string()},
             {"QUORVANE_NAT_PORT_MAPPING", "false"},
             // A virtual display has no GPU: software drawing.
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
             {"LIBGL_ALWAYS_SOFTWARE", "1"}});

  // The window opens once the portal answers, with its title, size and icon.
  ASSERT_TRUE(node.wait_line("[WEBVIEW] Opening portal in native webview window...", 60s));
  ASSERT_TRUE(node.wait_line("[WEBVIEW] HTTP server is ready", 60s));
  ASSERT_TRUE(node.wait_line("[WEBVIEW] HTML page is ready", 30s));
  ASSERT_TRUE(node.wait_line("[WEBVIEW] Opening at 1366x768", 30s));
  ASSERT_TRUE(node.wait_line("Portal opened in webview at http://127.0.0.1:8080", 30s));
  ASSERT_TRUE(node.wait_line("[WEBVIEW] Window icon set successfully", 30s));
  std::optional<std::pair<int, int>> size;
  ASSERT_TRUE(eventually([&] { return (size = windowSize(display, "Quorvane")).has_value(); }, 30s));
  EXPECT_EQ(*size, std::make_pair(1366, 768));

  // The page drawn: a screenshot of the whole screen holds the web app, not a blank or
  // uniform window.
  auto shot = scratch / "window.png";
  ASSERT_TRUE(eventually(
      [&] {
        if (run({"import", "-display", display, "-window", "root", shot.string()}, 20s).status != 0) return false;
        auto colours = run({"identify", "-format", "%k", shot.string()}, 20s);
        return colours.status == 0 && std::atoi(colours.out.c_str()) > 32;
      },
      60s))
      << "the window shows no page";

  // The tray item: its title carries the tooltip, its menu lists the items in order.
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }, 30s)) << "no tray item registered";
  auto item = *watcher.item();
  EXPECT_EQ(watcher.property(item, "Title"), "Connected to Quorvane");
  const std::string menuPath = watcher.property(item, "Menu");
  ASSERT_FALSE(menuPath.empty());
  std::vector<MenuRow> rows;
  ASSERT_TRUE(eventually([&] { return (rows = menuRows(watcher, item, menuPath)).size() == 4; }, 20s));
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  ASSERT_EQ(labels, (std::vector<std::string>{"Open App", "Restart App", "-", "Quit"}));
  const int openId = rows[0].id, quitId = rows[3].id;

  // "Open App" while the window is open opens no second one.
  clickRow(watcher, item, menuPath, openId);
  ASSERT_TRUE(node.wait_line("[WEBVIEW] Window already open", 20s));
  EXPECT_EQ(node.count("[WEBVIEW] Opening portal in native webview window..."), 1);

  // The user's close request closes the window only: the portal keeps serving.
  ASSERT_TRUE(requestClose(display, "Quorvane"));
  ASSERT_TRUE(node.wait_line("[WEBVIEW] Window closed, app continues running in tray", 20s));
  EXPECT_TRUE(eventually([&] { return !windowSize(display, "Quorvane"); }, 20s));
  EXPECT_EQ(http("", "GET", kPortal + "/api/nodeinfo").status, 200);

  // "Open App" now opens a new window, again after probing the portal.
  clickRow(watcher, item, menuPath, openId);
  ASSERT_TRUE(eventually([&] { return node.count("[WEBVIEW] HTTP server is ready") == 2; }, 30s));
  ASSERT_TRUE(eventually([&] { return windowSize(display, "Quorvane") == std::make_pair(1366, 768); }, 30s));
  EXPECT_EQ(node.count("[WEBVIEW] Window already open"), 1);

  // "Quit" ends the process at once with status 0.
  clickRowThatEndsTheProcess(watcher, item, menuPath, quitId);
  EXPECT_EQ(node.wait_exit(20s), std::optional<int>(0));

  // A display without a session bus: no tray icon and no window; window mode serves
  // like headless mode.
  Proc busless("busless", "",
               {quorvane_bin().string(), "-datadir", (scratch / "node").string(), "-proxy", "0", "-listenport",
                "6001"},
               {{"DISPLAY", display},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string()},
                {"HOME", scratch.string()},
                {"TMPDIR", scratch.string()},
                {"QUORVANE_NAT_PORT_MAPPING", "false"}});
  ASSERT_TRUE(busless.wait_line("[WEBVIEW] Native web-view is not available here; open http://127.0.0.1:8080", 60s));
  EXPECT_TRUE(eventually([&] { return http("", "GET", kPortal + "/api/nodeinfo").status == 200; }, 30s));
  EXPECT_FALSE(windowSize(display, "Quorvane"));
  EXPECT_EQ(busless.count("[WEBVIEW] Opening portal"), 0);
}

#else

TEST(UiWindow, WindowAndTrayMenuOverTheSessionBus) {
  GTEST_SKIP() << "built without the desktop window and tray";
}

#endif
