#include "app/entry.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

constexpr auto kStopWait = std::chrono::seconds(15);

void menuLoop(std::stop_token stop, platform::Tray& tray, TrayMenu menu,
              std::optional<platform::SingleInstance>& guard, std::vector<std::string> args, TrayActions actions) {
  while (!stop.stop_requested()) {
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

// The start-up routine's thread and whether it has returned.
struct TrayThreads::Routine {
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
};

TrayThreads::~TrayThreads() {
  // A routine that outlasted an earlier stop's wait is not waited for a second time.
  if (stop(stopAsked_ ? std::chrono::milliseconds(0) : kStopWait)) return;
  // Still running past the wait: the thread object outlives this one, so that neither a
  // join nor a destroyed joinable thread holds the process's end up.
  static auto* leftRunning = new std::vector<std::shared_ptr<Routine>>();
  leftRunning->push_back(std::move(routine_));
}

bool TrayThreads::stop(std::chrono::milliseconds timeout) {
  stopAsked_ = true;
  if (menu_.joinable()) {
    // The stop request first: the loop checks it when the quit wakes its wait.
    menu_.request_stop();
    if (tray_) tray_->quit();
    menu_.join();
  }
  if (!routine_) return true;
  if (stopNode_) stopNode_();
  {
    std::unique_lock lock(routine_->mu);
    if (!routine_->cv.wait_for(lock, timeout, [&] { return routine_->returned; })) return false;
  }
  routine_->thread.join();
  routine_.reset();
  return true;
}

TrayMenu onReady(platform::Tray& tray, std::optional<platform::SingleInstance>& guard,
                 const std::vector<std::string>& args, TrayActions actions, TrayThreads& threads) {
  tray.setIcon(trayIcon());
  tray.setTooltip("Connected to Quorvane");
  TrayMenu menu{};
  menu.open = tray.addMenuItem("Open App", "Open Quorvane window");
  menu.restart = tray.addMenuItem("Restart App", "Restart Quorvane");
  tray.addSeparator();
  menu.quit = tray.addMenuItem("Quit", "Stop Quorvane and exit");
  threads.tray_ = &tray;
  threads.stopNode_ = actions.stopNode;
  auto routine = std::make_shared<TrayThreads::Routine>();
  routine->thread = std::thread([routine = routine.get(), run = actions.runNode] {
    if (auto st = run(); !st) log::std_logger(fmt::format("Quorvane error: {}", st.error()));
    std::lock_guard lock(routine->mu);
    routine->returned = true;
    routine->cv.notify_all();
  });
  threads.routine_ = std::move(routine);
  threads.menu_ = std::jthread(menuLoop, std::ref(tray), menu, std::ref(guard), args, std::move(actions));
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
  actions.stopNode = [] { StopRunNode(); };
  TrayThreads threads;
  tray->run([&] { onReady(*tray, guard, args, actions, threads); }, [] {});
  (void)threads.stop(kStopWait);
  guard.reset();
  return 0;
}

}  // namespace quorvane::app
