#pragma once
// The process entry: the single-instance guard, the icon file, and the tray on the main
// thread with the start-up routine and the menu loop beside it.
//
// Tray menu: "Open App" (the window), "Restart App" (a new copy with the same arguments,
// then quit), a separator, "Quit" (end at once with status 0). A restarted copy is told
// the old process ID (QUORVANE_WAIT_PID) and waits for it to end before it takes the
// guard and the ports; the old process gives the guard up before starting it.

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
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
};

/// Sets up the tray's icon, tooltip and menu, starts the start-up task and the menu loop.
/// `guard` is released before a restart. Returns the ids of Open, Restart and Quit.
struct TrayMenu {
  platform::Tray::ItemId open, restart, quit;
};
TrayMenu onReady(platform::Tray& tray, std::optional<platform::SingleInstance>& guard,
                 const std::vector<std::string>& args, TrayActions actions);

/// The whole process entry; returns the exit status.
int runEntry(int argc, char** argv);

}  // namespace quorvane::app
