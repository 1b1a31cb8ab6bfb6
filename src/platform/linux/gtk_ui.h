#pragma once
// The desktop's UI thread. GTK allows one thread to touch widgets: the thread that runs
// the graphical tray's loop. Other threads hand work to it through the default main
// context.

#include <chrono>
#include <functional>

namespace quorvane::platform::gtk {

/// Opens the display and checks that a session bus answers; true when a graphical tray
/// and windows can work. Call on the thread that will run the loop. The answer is kept.
bool initDesktop();

/// Marks the calling thread as the UI thread and whether its loop is running.
void setUiLoopRunning(bool running);
[[nodiscard]] bool uiLoopRunning();
[[nodiscard]] bool onUiThread();

/// Runs `fn` on the UI thread and waits for it, at most `timeout`. On the UI thread it
/// runs at once. False when it did not run in time (the loop is gone or stuck); `fn` then
/// never runs.
bool runOnUi(std::function<void()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(10));
/// Runs `fn` on the UI thread later; returns at once.
void postToUi(std::function<void()> fn);

}  // namespace quorvane::platform::gtk
