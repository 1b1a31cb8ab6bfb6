#include "node/messaging/race.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

struct PathResult {
  std::string path;
  Status result;
};

// Holds both results; shared with the tasks, so a loser finishing after the race has
// returned still has somewhere to put its result.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PathResult> done;

  void put(PathResult r) {
    {
      std::lock_guard lock(mu);
      done.push_back(std::move(r));
    }
    cv.notify_all();
  }
  PathResult take(std::size_t index) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done.size() > index; });
    return done[index];
  }
};

void start(TaskGroup& tasks, const std::shared_ptr<Results>& results, std::string path, Exchange exchange,
           Context ctx) {
  bool spawned = tasks.spawn(path == "direct" ? "race-direct" : "race-relay",
                             [results, path, exchange = std::move(exchange), ctx](const Context&) {
                               results->put({path, exchange(ctx)});
                             });
  if (!spawned) results->put({path, fail("node is shutting down")});
}

}  // namespace

Status raceDirectAndRelay(TaskGroup& tasks, const Context& ctx, bool connected, Exchange direct, Exchange relay,
                          std::string_view tag, std::chrono::milliseconds directTimeout) {
  if (connected) {
    if (auto st = direct(ctx); st) return st;
    log::line("{} Direct stream failed despite connection, trying relay...", tag);
    return relay(ctx);
  }

  auto results = std::make_shared<Results>();
  start(tasks, results, "direct", std::move(direct), ctx.with_timeout(directTimeout));
  start(tasks, results, "relay", std::move(relay), ctx);

  PathResult first = results->take(0);
  if (first.result) {
    log::line("{} Sent via {} (won race)", tag, first.path);
    return ok();
  }
  PathResult second = results->take(1);
  if (second.result) {
    log::line("{} Sent via {} (fallback after {} failed)", tag, second.path, first.path);
    return ok();
  }
  const PathResult& d = first.path == "direct" ? first : second;
  const PathResult& r = first.path == "direct" ? second : first;
  return fail("failed to send message: direct: {}, relay: {}", d.result.error(), r.result.error());
}

}  // namespace quorvane::node
