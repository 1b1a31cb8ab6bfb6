#pragma once
// The process entry: the single-instance guard, the icon file, and the tray on the main
// thread with the start-up routine and the menu loop beside it.
//
// Tray menu: "Open App" (the window), "Restart App" (a new copy with the same arguments,
// then quit), a separator, "Quit" (end at once with status 0). A restarted copy is told
// the old process ID (QUORVANE_WAIT_PID) and waits for it to end before it takes the
// guard and the ports; the old process gives the guard up before starting it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"
#include "platform/tray.h"
#include "util/error.h"

namespace quorvane::app {

/// What the tray's menu actions do; tests replace the process-level ones.
struct TrayActions {
  /// Ends the process.
  std::function<void(int status)> exit;
  /// The running executable's path, or empty when it cannot be found.
  std::function<std::filesystem::path()> executablePath;
  /// Starts `exe` with `args` as the new copy of the program.
  std::function<Status(const std::filesystem::path& exe, const std::vector<std::string>& args)> restart;
  /// The start-up routine (run on a thread of its own).
  std::function<Status()> runNode;
  /// Asks the start-up routine to return; may be empty when it returns by itself.
  std::function<void()> stopNode;
};

struct TrayMenu {
  platform::Tray::ItemId open, restart, quit;
};

/// The two threads beside the tray's loop: the start-up routine and the menu loop.
/// `stop` (and the destructor) ends both and joins them.
class TrayThreads {
 public:
  TrayThreads() = default;
  ~TrayThreads();
  TrayThreads(const TrayThreads&) = delete;
  TrayThreads& operator=(const TrayThreads&) = delete;

  /// Asks the routine to return and the tray to quit, then joins the menu loop and, if it
  /// has returned within `timeout`, the routine. False when the routine is still running
  /// (the console mode, which ends only with its input); it is then left to the end of the
  /// process, and a later call waits for it again. The destructor stops with a wait of
  /// its own unless `stop` was called before.
  bool stop(std::chrono::milliseconds timeout);

 private:
  friend TrayMenu onReady(platform::Tray&, std::optional<platform::SingleInstance>&,
                          const std::vector<std::string>&, TrayActions, TrayThreads&);
  struct Routine;
  platform::Tray* tray_ = nullptr;
  std::function<void()> stopNode_;
  std::shared_ptr<Routine> routine_;
  bool stopAsked_ = false;
  std::jthread menu_;
};

/// Sets up the tray's icon, tooltip and menu, starts the start-up task and the menu loop
/// on `threads`. `guard` is released before a restart. Returns the ids of Open, Restart
/// and Quit.
TrayMenu onReady(platform::Tray& tray, std::optional<platform::SingleInstance>& guard,
                 const std::vector<std::string>& args, TrayActions actions, TrayThreads& threads);

/// The whole process entry; returns the exit status.
int runEntry(int argc, char** argv);

}  // namespace quorvane::app
