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

// Holds the results; shared with the tasks, so a loser finishing after the race has
// returned still has somewhere to put its result. The waiter is woken only once what it
// waits for is there (a success, or every result): a first failure that the other path
// may still make good costs it no wake-up while that path is under way.
struct Results {
  explicit Results(std::size_t expected) : expected(expected) {}

  const std::size_t expected;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PathResult> done;
  bool succeeded = false;

  void put(PathResult r) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      succeeded = succeeded || r.result.has_value();
      done.push_back(std::move(r));
      wake = succeeded || done.size() >= expected;
    }
    if (wake) cv.notify_all();
  }
  // The results so far, once one of them is a success or all of them are in.
  std::vector<PathResult> settled() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return succeeded || done.size() >= expected; });
    return done;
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

void startAsync(const std::shared_ptr<Results>& results, std::string path, const AsyncExchange& exchange,
                const Context& ctx) {
  exchange(ctx, [results, path = std::move(path)](Status st) { results->put({path, std::move(st)}); });
}

Status awaitExchange(const AsyncExchange& exchange, const Context& ctx) {
  auto results = std::make_shared<Results>(1);
  startAsync(results, "", exchange, ctx);
  return results->settled().front().result;
}

// The first success wins; after a first failure the second result decides; when both
// failed the direct error comes first whichever ended first.
Status outcome(Results& results, const RaceWording& wording) {
  const std::vector<PathResult> done = results.settled();
  const PathResult& first = done[0];
  if (first.result) {
    log::line("{} {} (won race)", wording.sentVia, first.path);
    return ok();
  }
  // The first failed, so the wait ended on the second: a success or the last result.
  const PathResult& second = done[1];
  if (second.result) {
    log::line("{} {} (fallback after {} failed)", wording.sentVia, second.path, first.path);
    return ok();
  }
  const PathResult& d = first.path == "direct" ? first : second;
  const PathResult& r = first.path == "direct" ? second : first;
  return fail("{}: direct: {}, relay: {}", wording.failure, d.result.error(), r.result.error());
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

  auto results = std::make_shared<Results>(2);
  start(tasks, results, "direct", std::move(direct), ctx.with_timeout(directTimeout));
  start(tasks, results, "relay", std::move(relay), ctx);
  return outcome(*results, wording);
}

Status raceDirectAndRelay(const Context& ctx, bool connected, AsyncExchange direct, AsyncExchange relay,
                          const RaceWording& wording, std::chrono::milliseconds directTimeout) {
  if (connected) {
    if (auto st = awaitExchange(direct, ctx); st) return st;
    log::line("{}", wording.connectedFallback);
    return awaitExchange(relay, ctx);
  }

  auto results = std::make_shared<Results>(2);
  startAsync(results, "relay", relay, ctx);
  startAsync(results, "direct", direct, ctx.with_timeout(directTimeout));
  return outcome(*results, wording);
}

}  // namespace quorvane::node
