#pragma once
// TaskGroup: the one way background work runs in a node.
//
// A group owns a cancellation scope (a child of the Context it is built with) and a set
// of worker threads that grow with demand up to `max_threads` and end after being idle a
// while. Every task gets a name (for the log line when it is refused) and the group's
// scope, which `close` cancels: periodic loops sleep on it (`ctx.sleep_for`) so closing
// wakes them at once.
//
// Bounds: at most `max_threads` tasks run at once; up to `max_queued` more wait for a
// free thread. A task offered beyond that is refused (`spawn` returns false) and the
// refusal is logged once per task name per second, so a flood shows in the log without
// filling it.
//
// Ordered work: tasks spawned with the same `key` through `spawn_serial` run one at a
// time, in the order they were given (a lane per key, e.g. one per peer and protocol).
// With `Replace::Pending` a task that is still waiting in its lane is replaced by the new
// one, so a lane of snapshots sends the newest and never an older one after it. Lanes
// share the group's threads and its queue bound.
//
// Lifetime: `close` cancels the scope, drops the tasks not yet started and waits, up to
// its deadline, for the running ones to return; worker threads are joined, so once
// `close` returns true no thread of the group is left. A task that captures an object the group
// is a member of (the Node) is safe as long as the owner closes the group before its own
// members are destroyed; the Node does so in `Close` and in its destructor.
//
// Thread-safety: every method may be called from any thread, including from inside one
// of the group's own tasks (`close` from a task does not wait for that task itself).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"

namespace quorvane {

class TaskGroup {
 public:
  using Task = std::function<void(const Context& ctx)>;

  struct Options {
    /// Shown in log lines ("[TASKS] <name>: ...") and in the workers' thread names
    /// ("qv:<name>", cut to 15 bytes).
    std::string name = "tasks";
    std::size_t max_threads = 512;
    std::size_t max_queued = 4096;
    /// A worker with nothing to do ends after this long.
    std::chrono::milliseconds idle = std::chrono::seconds(30);
  };

  TaskGroup(const Context& parent, Options options);
  /// Closes the group (5 s) when it is still open.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  /// Queues `task` to run on a worker with the group's scope. Returns false, without
  /// running or keeping `task`, once the group is closed or when the queue is full.
  bool spawn(std::string_view name, Task task);

  enum class Replace { None, Pending };

  /// Queues `task` behind the earlier tasks of `key`: tasks of one key run one at a time
  /// in the order given. `Replace::Pending`: an earlier task of `key` that has not started
  /// yet is dropped in favour of this one (and counts once towards the bound). Returns
  /// false, without keeping `task`, once the group is closed or when the queue is full.
  bool spawn_serial(std::string_view key, std::string_view name, Task task, Replace replace = Replace::None);

  /// Cancels the scope, drops queued tasks and waits up to `timeout` for running tasks
  /// (not for the calling task itself). Returns true when none is left running.
  /// Idempotent; a later call waits again.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// The group's scope; done once `close` has begun.
  [[nodiscard]] const Context& context() const noexcept;
  [[nodiscard]] bool closed() const noexcept;
  /// Tasks running now, tasks waiting, and live worker threads.
  [[nodiscard]] std::size_t running() const;
  [[nodiscard]] std::size_t queued() const;
  /// The names of the tasks running now, sorted.
  [[nodiscard]] std::vector<std::string> running_names() const;
  [[nodiscard]] std::size_t threads() const;
  /// The system thread IDs of the live workers of every group in the process.
  [[nodiscard]] static std::vector<long> worker_thread_ids();
  /// True when the calling thread is one of this group's workers.
  [[nodiscard]] bool on_worker_thread() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane
