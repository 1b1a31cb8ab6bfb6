// The window's page watchdog, run by Node.js against a stand-in page with a virtual
// clock: when it reloads, what it logs, and when it stops. Skipped without Node.js.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/webview.h"
#include "platform/process.h"
#include "util/json.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;

// Runs the watchdog once against a page described by the arguments and prints what it
// logged and how often it reloaded, as JSON.
constexpr const char* kPage = R"JS(
const fs = require('fs');
const [scriptFile, body, root, server, ready] = process.argv.slice(2);
const logs = [];
let reloads = 0, fetches = 0, now = 0;
const timers = [];
const element = (kids) => ({ children: { length: kids } });
const page = {
  body: body === 'none' ? null : element(Number(body)),
  root: root === 'none' ? null : element(Number(root)),
};
globalThis.document = {
  get body() { return page.body; },
  readyState: ready,
  getElementById: (id) => (id === 'root' ? page.root : null),
};
let onLoad = null;
globalThis.window = {
  location: { reload: () => { reloads++; } },
  addEventListener: (ev, fn) => { if (ev === 'load') onLoad = fn; },
};
globalThis.setTimeout = (fn, ms) => { timers.push({ at: now + ms, fn }); };
globalThis.console = { log: (m) => logs.push(`${now} ${m}`) };
globalThis.fetch = (url) => {
  fetches++;
  if (url !== '/api/nodeinfo') return Promise.reject(new Error('wrong url ' + url));
  if (server === 'down') return Promise.reject(new Error('refused'));
  return Promise.resolve({ ok: server === 'up', status: server === 'up' ? 200 : 500 });
};
(0, eval)(fs.readFileSync(scriptFile, 'utf8'));
(async () => {
  if (onLoad) { now = 100; onLoad(); }
  while (timers.length && now < 60000) {
    timers.sort((a, b) => a.at - b.at);
    const t = timers.shift();
    now = t.at;
    t.fn();
    await new Promise((r) => setImmediate(r));
  }
  process.stdout.write(JSON.stringify({ logs, reloads, fetches }));
})();
)JS";

TEST(Watchdog, ReloadsOnlyABlankPageWhoseServerAnswers) {
  auto node = platform::findInPath("node");
  if (node.empty()) GTEST_SKIP() << "Node.js is not installed";
  fs::path dir = fs::temp_directory_path() / fmt::format("watchdog_test_{}", ::getpid());
  fs::create_directories(dir);
  std::ofstream(dir / "watchdog.js") << watchdogScript();
  std::ofstream(dir / "page.js") << kPage;

  const std::string blank = "[Watchdog] Page appears blank, checking server (attempt ";
  struct Case {
    const char* name;
    const char* body;    // child count, or "none"
    const char* root;    // the root element's child count, or "none"
    const char* server;  // "up", "error" (500) or "down" (no answer)
    const char* ready;   // the document's readyState
    int reloads;
    std::vector<std::string> logs;
  } cases[] = {
      {"empty root, server up, loaded", "1", "0", "up", "complete", 2,
       {"500 " + blank + "1/10)", "500 [Watchdog] Server ready but page blank, reloading...",
        "1500 " + blank + "1/10)", "1500 [Watchdog] Server ready but page blank, reloading..."}},
      {"no body, still loading", "none", "none", "up", "loading", 2,
       {"1100 " + blank + "1/10)", "1100 [Watchdog] Server ready but page blank, reloading...",
        "1500 " + blank + "1/10)", "1500 [Watchdog] Server ready but page blank, reloading..."}},
      {"app mounted", "1", "3", "up", "complete", 0, {}},
      {"loading screen only", "1", "none", "up", "complete", 0, {}},
      {"server answers 500", "0", "none", "error", "complete", 0, {"500 " + blank + "1/10)", "1500 " + blank + "1/10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = platform::runProcess(
        node, {(dir / "page.js").string(), (dir / "watchdog.js").string(), c.body, c.root, c.server, c.ready},
        std::chrono::seconds(30));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->exitCode, 0) << out->output;
    auto result = json::parse(out->output);
    ASSERT_TRUE(result) << out->output;
    EXPECT_EQ((*result)["reloads"], c.reloads);
    EXPECT_EQ((*result)["logs"].get<std::vector<std::string>>(), c.logs);
  }

  // A server that never answers: every attempt 1500 ms after the last, then the end.
  auto out = platform::runProcess(
      node, {(dir / "page.js").string(), (dir / "watchdog.js").string(), "0", "none", "down", "complete"},
      std::chrono::seconds(30));
  ASSERT_TRUE(out);
  auto result = json::parse(out->output);
  ASSERT_TRUE(result) << out->output;
  auto logs = (*result)["logs"].get<std::vector<std::string>>();
  EXPECT_EQ((*result)["reloads"], 0);
  // Two chains (500 ms and 1500 ms after the start), ten attempts each, then one give-up line each.
  ASSERT_EQ(logs.size(), 22u) << out->output;
  EXPECT_EQ(logs[0], "500 " + blank + "1/10)");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "14000 " + blank + "10/10)"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "15500 [Watchdog] Max attempts reached, giving up"), 1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "16500 [Watchdog] Max attempts reached, giving up"), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvane::app
