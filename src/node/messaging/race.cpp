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
  const std::string fallback = fmt::format("{} Direct stream failed despite connection, trying relay...", tag);
  const std::string sentVia = fmt::format("{} Sent via", tag);
  return raceDirectAndRelay(tasks, ctx, connected, std::move(direct), std::move(relay),
                            RaceWording{fallback, sentVia, "failed to send message"}, directTimeout);
}

Status raceDirectAndRelay(TaskGroup& tasks, const Context& ctx, bool connected, Exchange direct, Exchange relay,
                          const RaceWording& wording, std::chrono::milliseconds directTimeout) {
  if (connected) {
    if (auto st = direct(ctx); st) return st;
    log::line("{}", wording.connectedFallback);
    return relay(ctx);
  }

  auto results = std::make_shared<Results>();
  start(tasks, results, "direct", std::move(direct), ctx.with_timeout(directTimeout));
  start(tasks, results, "relay", std::move(relay), ctx);

  PathResult first = results->take(0);
  if (first.result) {
    log::line("{} {} (won race)", wording.sentVia, first.path);
    return ok();
  }
  PathResult second = results->take(1);
  if (second.result) {
    log::line("{} {} (fallback after {} failed)", wording.sentVia, second.path, first.path);
    return ok();
  }
  const PathResult& d = first.path == "direct" ? first : second;
  const PathResult& r = first.path == "direct" ? second : first;
  return fail("{}: direct: {}, relay: {}", wording.failure, d.result.error(), r.result.error());
}

}  // namespace quorvane::node
