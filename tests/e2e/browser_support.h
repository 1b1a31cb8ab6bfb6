#pragma once
// Browser scenarios: a Node.js script under tests/browser drives the system's Chromium
// (through playwright-core) inside one host namespace, against that host's portal on
// 127.0.0.1:8080. The script reports on standard output, one JSON object a line, each
// opening with its "event" name; "error" ends the script with the failure's text.
//
// The browser runs in a process group of its own (the driver starts it detached), so the
// script announces its pid ("browser" event) and `BrowserScript` ends that group too
// when it ends the script: nothing outlives the test, even when the script hangs.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"
#include "util/json.h"

namespace e2e {

/// The folder of the browser scripts (QV_BROWSER_SCRIPTS, set by the test registration).
inline std::filesystem::path browserScripts() {
  const char* d = std::getenv("QV_BROWSER_SCRIPTS");
  return d ? std::filesystem::path(d) : std::filesystem::path("tests/browser");
}

/// Empty when Chromium and the driver are installed; otherwise what is missing.
inline std::string browserMissing() {
  if (access("/usr/bin/chromium", X_OK) != 0) return "chromium is not installed";
  if (!std::filesystem::exists(browserScripts() / "node_modules" / "playwright-core"))
    return "playwright-core is not installed in " + browserScripts().string();
  return "";
}

/// One run of a browser script inside `host`. Not copyable; the destructor ends the script
/// and its browser.
class BrowserScript {
 public:
  /// Starts `script` (a file name under the scripts folder) with `options` (passed as
  /// JSON) and a fresh profile folder under `scratch`.
  BrowserScript(const std::string& host, const std::string& script, const quorvane::json::Json& options,
                const std::filesystem::path& scratch)
      : name_(host + ":" + script) {
    static int runs = 0;
    const auto profile = scratch / ("chromium-" + std::to_string(++runs));
    std::filesystem::create_directories(profile);
    proc_ = std::make_unique<Proc>(name_, host,
                                   std::vector<std::string>{"node", (browserScripts() / script).string(),
                                                            profile.string(), quorvane::json::compact(options)});
  }
  ~BrowserScript() { stop(); }
  BrowserScript(const BrowserScript&) = delete;
  BrowserScript& operator=(const BrowserScript&) = delete;

  /// The first line of event `event` whose text goes on with `then` (the next fields as
  /// the script writes them, e.g. `,"n":2,`), parsed; nullopt when the script ended or the
  /// time ran out before it printed one.
  std::optional<quorvane::json::Json> waitEvent(const std::string& event,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                const std::string& then = "") {
    auto line = proc_->wait_line("{\"event\":\"" + event + "\"" + then, timeout);
    if (!line) return std::nullopt;
    auto v = quorvane::json::parse(*line);
    if (!v) return std::nullopt;
    return *v;
  }

  /// The script's output so far (for failure messages).
  std::string dump() const {
    std::string out;
    for (const auto& l : proc_->lines()) out += name_ + "| " + l + "\n";
    return out;
  }

  /// Ends the script (SIGTERM lets it close the browser), then whatever is left of the
  /// browser's process group.
  void stop() {
    if (!proc_) return;
    std::vector<int> pids;
    for (const auto& l : proc_->lines()) {
      if (l.rfind("{\"event\":\"browser\"", 0) != 0) continue;
      if (auto v = quorvane::json::parse(l); v && v->contains("pid") && (*v)["pid"].is_number_integer())
        pids.push_back((*v)["pid"].get<int>());
    }
    proc_->stop(std::chrono::seconds(5));
    for (int pid : pids) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    proc_.reset();
  }

 private:
  std::string name_;
  std::unique_ptr<Proc> proc_;
};

}  // namespace e2e
