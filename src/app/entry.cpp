#include "app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/run_node.h"
#include "app/tray_icon.h"
#include "app/webview.h"
#include "node/core/console_capture.h"
#include "node/ui/update.h"
#include "platform/process.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::app {

namespace {

constexpr auto kRestartWait = std::chrono::seconds(30);

void menuLoop(platform::Tray& tray, TrayMenu menu, std::optional<platform::SingleInstance>& guard,
              std::vector<std::string> args, TrayActions actions) {
  for (;;) {
    auto click = tray.waitClick(std::chrono::hours(24));
    if (!click) continue;
    if (*click == menu.quit) {
      tray.quit();
      actions.exit(0);
      return;
    }
    if (*click == menu.restart) {
      auto exe = actions.executablePath();
      if (exe.empty()) {
        log::std_logger("Failed to get executable path: executable path not found");
        continue;
      }
      if (guard) guard->release();
      if (auto st = actions.restart(exe, args); !st) {
        log::std_logger(fmt::format("Failed to restart: {}", st.error()));
        if (guard) guard->acquireAgain();
        continue;
      }
      tray.quit();
      actions.exit(0);
      return;
    }
    if (*click == menu.open) OpenWebviewWindow();
  }
}

Status restartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  platform::StartOptions opts;
  opts.newProcessGroup = true;
  opts.stdoutFd = node::originalStdout();
  opts.extraEnv = {fmt::format("QUORVANE_WAIT_PID={}", ::getpid())};
  auto pid = platform::startProcess(exe, args, opts);
  if (!pid) return std::unexpected(pid.error());
  return ok();
}

}  // namespace

TrayMenu onReady(platform::Tray& tray, std::optional<platform::SingleInstance>& guard,
                 const std::vector<std::string>& args, TrayActions actions) {
  tray.setIcon(trayIcon());
  tray.setTooltip("Connected to Quorvane");
  TrayMenu menu{};
  menu.open = tray.addMenuItem("Open App", "Open Quorvane window");
  menu.restart = tray.addMenuItem("Restart App", "Restart Quorvane");
  tray.addSeparator();
  menu.quit = tray.addMenuItem("Quit", "Stop Quorvane and exit");
  std::thread([run = actions.runNode] {
    if (auto st = run(); !st) log::std_logger(fmt::format("Quorvane error: {}", st.error()));
  }).detach();
  std::thread(menuLoop, std::ref(tray), menu, std::ref(guard), args, std::move(actions)).detach();
  return menu;
}

int runEntry(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "quorvane";

  if (const char* wait = std::getenv("QUORVANE_WAIT_PID")) {
    pid_t old = static_cast<pid_t>(std::atoi(wait));
    ::unsetenv("QUORVANE_WAIT_PID");
    if (old > 0) platform::waitForProcessExit(old, kRestartWait);
  }

  auto acquired = platform::SingleInstance::acquire(platform::singleInstanceName());
  if (!acquired) {
    log::std_logger(fmt::format("Failed to create mutex: {}", acquired.error()));
    return 1;
  }
  if (!*acquired) {
    log::std_logger("Another instance of Quorvane is already running");
    return 0;
  }
  static std::optional<platform::SingleInstance> guard;
  guard = std::move(*acquired);
  // The restart route hands the guard over to the program it starts.
  node::setBeforeRestart([] {
    if (guard) guard->release();
  });

  auto iconPath = platform::tempDir() / "quorvane.ico";
  const auto& icon = trayIcon();
  if (auto st = file::write_file_atomic(iconPath, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()), 0644); !st) {
    log::std_logger(fmt::format("Failed to write icon file: {}", st.error()));
  } else {
    SetIconPath(iconPath.string());
  }

  static std::unique_ptr<platform::Tray> tray = platform::makeTray();
  TrayActions actions;
  actions.exit = [](int status) { exitProcess(status); };
  actions.executablePath = [] { return file::executable_path(); };
  actions.restart = restartProcess;
  actions.runNode = [program, args] { return RunNode(program, args); };
  tray->run([&] { onReady(*tray, guard, args, actions); }, [] {});
  guard.reset();
  return 0;
}

}  // namespace quorvane::app
