#include "platform/linux/gtk_ui.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane::platform::gtk {

namespace {

std::atomic<bool> loopRunning{false};
std::mutex uiMu;
std::optional<std::thread::id> uiThread;

// One call handed to the UI thread. The waiter may give up while the call is still
// queued; the call then sees `abandoned` and does nothing.
struct Call {
  enum class State { Pending, Running, Done, Abandoned };
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Pending;
};

gboolean runCall(gpointer data) {
  auto* call = static_cast<std::shared_ptr<Call>*>(data);
  Call& c = **call;
  {
    std::lock_guard lock(c.mu);
    if (c.state == Call::State::Abandoned) return G_SOURCE_REMOVE;
    c.state = Call::State::Running;
  }
  c.fn();
  {
    std::lock_guard lock(c.mu);
    c.state = Call::State::Done;
  }
  c.cv.notify_all();
  return G_SOURCE_REMOVE;
}

void freeCall(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The shared session-bus connection lives only while someone holds it; released here,
// it could be torn down while the tray's own asynchronous lookup picks it up. So the
// process keeps it for good.
bool sessionBusAnswers() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    if (err) g_error_free(err);
    return false;
  }
  static GDBusConnection* kept = bus;
  (void)kept;
  return true;
}

}  // namespace

bool initDesktop() {
  static const bool ok = [] {
    if (!hasDisplay()) return false;
    if (!sessionBusAnswers()) return false;
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

void setUiLoopRunning(bool running) {
  {
    std::lock_guard lock(uiMu);
    uiThread = std::this_thread::get_id();
  }
  loopRunning = running;
}

bool uiLoopRunning() { return loopRunning; }

bool onUiThread() {
  std::lock_guard lock(uiMu);
  return uiThread && *uiThread == std::this_thread::get_id();
}

bool runOnUi(std::function<void()> fn, std::chrono::milliseconds timeout) {
  if (onUiThread()) {
    fn();
    return true;
  }
  if (!loopRunning) return false;
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // An idle source, never an invoke: invoke would run the call on this thread whenever
  // the loop happens not to hold its context.
  g_idle_add_full(G_PRIORITY_DEFAULT, runCall, new std::shared_ptr<Call>(call), freeCall);
  std::unique_lock lock(call->mu);
  if (call->cv.wait_for(lock, timeout, [&] { return call->state == Call::State::Done; })) return true;
  if (call->state == Call::State::Pending) {
    call->state = Call::State::Abandoned;
    return false;
  }
  // Already running: it finishes on its own.
  call->cv.wait(lock, [&] { return call->state == Call::State::Done; });
  return true;
}

void postToUi(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runPosted, new std::function<void()>(std::move(fn)), freePosted);
}

}  // namespace quorvane::platform::gtk
