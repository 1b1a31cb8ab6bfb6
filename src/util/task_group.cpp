#include "util/task_group.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <set>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "util/log.h"

namespace quorvane {

struct TaskGroup::State {
  Options options;
  Context ctx = Context::background();

  mutable std::mutex mu;
  std::condition_variable work_cv;  // a task arrived, or closing
  std::condition_variable done_cv;  // a task or a thread ended
  struct Item {
    std::string name;
    Task task;
    // Set for the queue entry that runs a lane: the worker then drains that lane.
    std::optional<std::string> lane;
  };
  struct Lane {
    std::deque<Item> pending;
    bool replaceable_tail = false;  // the last pending item may be replaced
  };
  std::deque<Item> queue;
  std::unordered_map<std::string, Lane> lanes;
  std::size_t waiting = 0;  // tasks not yet started: plain ones in `queue` plus lane items
  std::size_t live = 0;     // worker threads started and not yet ended
  std::size_t idle = 0;     // workers waiting for a task
  std::size_t running = 0;  // tasks running now
  std::multiset<std::string> runningNames;
  bool closing = false;
  std::list<std::thread> threads;   // workers still working
  std::list<std::thread> finished;  // workers that have ended their loop, not yet joined
  // Last refusal log time per task name, so a flood logs once a second per name.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> refusedAt;

  ~State() {
    // Only reached when no TaskGroup is left and a worker that outlived `close` drops the
    // last reference: nothing can join these threads any more.
    for (auto& t : threads)
      if (t.joinable()) t.detach();
    for (auto& t : finished)
      if (t.joinable()) t.detach();
  }

  // Caller holds `mu`. Logs a refusal at most once a second per task name.
  void refuse(std::string_view name) {
    auto now = std::chrono::steady_clock::now();
    auto& last = refusedAt[std::string(name)];
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      log::line("[TASKS] {}: queue full ({} running, {} waiting), refused task {}", options.name, running, waiting,
                name);
    }
  }
};

namespace {

thread_local const TaskGroup::State* current_group = nullptr;

// System thread IDs of every live worker of every group in the process.
std::mutex workerIdsMu;
std::set<long> workerIds;

struct WorkerId {
  long id = ::gettid();
  WorkerId() {
    std::lock_guard lock(workerIdsMu);
    workerIds.insert(id);
  }
  ~WorkerId() {
    std::lock_guard lock(workerIdsMu);
    workerIds.erase(id);
  }
};

void runItem(TaskGroup::State& st, TaskGroup::State::Item& item) {
  try {
    item.task(st.ctx);
  } catch (const std::exception& e) {
    log::line("[TASKS] {}: task {} ended with an exception: {}", st.options.name, item.name, e.what());
  } catch (...) {
    log::line("[TASKS] {}: task {} ended with an exception", st.options.name, item.name);
  }
  item.task = nullptr;  // release what the task captured before taking the lock
}

// Runs a task taken from the waiting ones, with `lock` (on `st.mu`) released meanwhile.
void runCounted(std::unique_lock<std::mutex>& lock, TaskGroup::State& st, TaskGroup::State::Item& item) {
  --st.waiting;
  ++st.running;
  auto named = st.runningNames.insert(item.name);
  lock.unlock();
  runItem(st, item);
  lock.lock();
  st.runningNames.erase(named);
  --st.running;
  st.done_cv.notify_all();
}

void worker(std::shared_ptr<TaskGroup::State> st, std::list<std::thread>::iterator self) {
  WorkerId registered;
  current_group = st.get();
  // "qv:<group>" (the system keeps 15 bytes), so a thread listing shows whose worker it is.
  ::pthread_setname_np(::pthread_self(), ("qv:" + st->options.name).substr(0, 15).c_str());
  std::unique_lock lock(st->mu);
  for (;;) {
    ++st->idle;
    bool woke = st->work_cv.wait_for(lock, st->options.idle, [&] { return st->closing || !st->queue.empty(); });
    --st->idle;
    if (st->closing || !woke) break;
    auto item = std::move(st->queue.front());
    st->queue.pop_front();
    if (!item.lane) {
      runCounted(lock, *st, item);
      continue;
    }
    // Drain the lane one task at a time; the lane ends when it has nothing left.
    const std::string key = *item.lane;
    while (!st->closing) {
      auto it = st->lanes.find(key);
      if (it == st->lanes.end()) break;
      if (it->second.pending.empty()) {
        st->lanes.erase(it);
        break;
      }
      auto next = std::move(it->second.pending.front());
      it->second.pending.pop_front();
      if (it->second.pending.empty()) it->second.replaceable_tail = false;
      runCounted(lock, *st, next);
    }
  }
  // Hand this thread's handle to whoever joins next; the thread only returns after.
  st->finished.splice(st->finished.end(), st->threads, self);
  --st->live;
  st->done_cv.notify_all();
  lock.unlock();
  current_group = nullptr;
}

// Caller holds `st.mu` and has just queued an entry: wakes an idle worker or starts one.
// Returns the threads that have ended since, for the caller to join outside the lock.
std::list<std::thread> wakeOrStart(const std::shared_ptr<TaskGroup::State>& state) {
  auto& st = *state;
  std::list<std::thread> ended;
  ended.splice(ended.end(), st.finished);
  if (st.idle >= st.queue.size() || st.live >= st.options.max_threads) {
    st.work_cv.notify_one();
    return ended;
  }
  auto it = st.threads.emplace(st.threads.end());
  try {
    *it = std::thread(worker, state, it);
    ++st.live;
  } catch (const std::system_error&) {
    // No thread to be had now: the entry waits for a running worker to take it.
    st.threads.erase(it);
  }
  return ended;
}

void joinAll(std::list<std::thread>& threads) {
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent, Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->options = std::move(options);
  state_->ctx = parent.with_cancel();
}

TaskGroup::~TaskGroup() { close(); }

bool TaskGroup::spawn(std::string_view name, Task task) {
  auto& st = *state_;
  std::list<std::thread> ended;
  {
    std::lock_guard lock(st.mu);
    if (st.closing) return false;
    if (st.waiting >= st.options.max_queued) {
      st.refuse(name);
      return false;
    }
    st.queue.push_back(State::Item{std::string(name), std::move(task), std::nullopt});
    ++st.waiting;
    ended = wakeOrStart(state_);
  }
  joinAll(ended);
  return true;
}

bool TaskGroup::spawn_serial(std::string_view key, std::string_view name, Task task, Replace replace) {
  auto& st = *state_;
  std::list<std::thread> ended;
  Task replaced;  // destroyed outside the lock
  {
    std::lock_guard lock(st.mu);
    if (st.closing) return false;
    auto found = st.lanes.find(std::string(key));
    if (found != st.lanes.end() && replace == Replace::Pending && found->second.replaceable_tail) {
      auto& tail = found->second.pending.back();
      replaced = std::move(tail.task);
      tail = State::Item{std::string(name), std::move(task), std::nullopt};
      return true;
    }
    if (st.waiting >= st.options.max_queued) {
      st.refuse(name);
      return false;
    }
    const bool fresh = found == st.lanes.end();
    auto& lane = fresh ? st.lanes[std::string(key)] : found->second;
    lane.pending.push_back(State::Item{std::string(name), std::move(task), std::nullopt});
    lane.replaceable_tail = replace == Replace::Pending;
    ++st.waiting;
    if (!fresh) return true;  // a worker is on this lane already, or its entry is queued
    st.queue.push_back(State::Item{std::string(name), nullptr, std::string(key)});
    ended = wakeOrStart(state_);
  }
  joinAll(ended);
  return true;
}

bool TaskGroup::close(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::deque<State::Item> dropped;
  std::unordered_map<std::string, State::Lane> droppedLanes;
  {
    std::lock_guard lock(st.mu);
    st.closing = true;
    dropped.swap(st.queue);
    droppedLanes.swap(st.lanes);
    st.waiting = 0;
    st.work_cv.notify_all();
  }
  st.ctx.cancel();
  // Destructors of what the dropped tasks captured run outside the lock.
  dropped.clear();
  droppedLanes.clear();
  const bool self = on_worker_thread();
  std::list<std::thread> ended;
  bool done;
  {
    std::unique_lock lock(st.mu);
    done = st.done_cv.wait_for(lock, timeout, [&] { return st.live <= (self ? 1u : 0u); });
    ended.splice(ended.end(), st.finished);
  }
  const auto me = std::this_thread::get_id();
  for (auto& t : ended) {
    if (!t.joinable()) continue;
    if (t.get_id() == me) {
      t.detach();
    } else {
      t.join();
    }
  }
  return done;
}

const Context& TaskGroup::context() const noexcept { return state_->ctx; }

bool TaskGroup::closed() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->closing;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(state_->mu);
  return {state_->runningNames.begin(), state_->runningNames.end()};
}

std::size_t TaskGroup::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

std::size_t TaskGroup::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

std::vector<long> TaskGroup::worker_thread_ids() {
  std::lock_guard lock(workerIdsMu);
  return {workerIds.begin(), workerIds.end()};
}

bool TaskGroup::on_worker_thread() const noexcept { return current_group == state_.get(); }

}  // namespace quorvane
