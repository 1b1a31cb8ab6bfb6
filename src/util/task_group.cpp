#include "util/task_group.h"

#include <condition_variable>
#include <deque>
#include <mutex>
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
  };
  std::deque<Item> queue;
  std::size_t live = 0;     // worker threads started and not yet ended
  std::size_t idle = 0;     // workers waiting for a task
  std::size_t running = 0;  // tasks running now
  bool closing = false;
  // Last refusal log time per task name, so a flood logs once a second per name.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> refusedAt;
};

namespace {

thread_local const TaskGroup::State* current_group = nullptr;

void worker(std::shared_ptr<TaskGroup::State> st) {
  current_group = st.get();
  std::unique_lock lock(st->mu);
  for (;;) {
    ++st->idle;
    bool woke = st->work_cv.wait_for(lock, st->options.idle, [&] { return st->closing || !st->queue.empty(); });
    --st->idle;
    if (st->closing || !woke) break;
    auto item = std::move(st->queue.front());
    st->queue.pop_front();
    ++st->running;
    lock.unlock();
    try {
      item.task(st->ctx);
    } catch (const std::exception& e) {
      log::line("[TASKS] {}: task {} ended with an exception: {}", st->options.name, item.name, e.what());
    } catch (...) {
      log::line("[TASKS] {}: task {} ended with an exception", st->options.name, item.name);
    }
    item.task = nullptr;  // release what the task captured before taking the lock
    lock.lock();
    --st->running;
    st->done_cv.notify_all();
  }
  --st->live;
  st->done_cv.notify_all();
  current_group = nullptr;
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent, Options options) : state_(std::make_shared<State>()) {
  if (options.max_threads == 0) options.max_threads = 1;
  state_->options = std::move(options);
  state_->ctx = parent.with_cancel();
}

TaskGroup::~TaskGroup() {
  if (!closed()) close();
}

bool TaskGroup::spawn(std::string_view name, Task task) {
  auto& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.closing) return false;
  if (st.queue.size() >= st.options.max_queued) {
    auto now = std::chrono::steady_clock::now();
    auto& last = st.refusedAt[std::string(name)];
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      log::line("[TASKS] {}: queue full ({} running, {} waiting), refused task {}", st.options.name, st.running,
                st.queue.size(), name);
    }
    return false;
  }
  st.queue.push_back(State::Item{std::string(name), std::move(task)});
  if (st.idle >= st.queue.size() || st.live >= st.options.max_threads) {
    st.work_cv.notify_one();
    return true;
  }
  ++st.live;
  lock.unlock();
  try {
    std::thread(worker, state_).detach();
  } catch (const std::system_error&) {
    // No thread to be had now: the task waits for a running worker to take it.
    lock.lock();
    --st.live;
    st.done_cv.notify_all();
  }
  return true;
}

bool TaskGroup::close(std::chrono::milliseconds timeout) {
  auto& st = *state_;
  std::deque<State::Item> dropped;
  {
    std::lock_guard lock(st.mu);
    st.closing = true;
    dropped.swap(st.queue);
    st.work_cv.notify_all();
  }
  st.ctx.cancel();
  dropped.clear();  // destructors of what the dropped tasks captured run outside the lock
  const std::size_t self = on_worker_thread() ? 1 : 0;
  std::unique_lock lock(st.mu);
  return st.done_cv.wait_for(lock, timeout, [&] { return st.live <= self; });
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

std::size_t TaskGroup::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

std::size_t TaskGroup::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

bool TaskGroup::on_worker_thread() const noexcept { return current_group == state_.get(); }

}  // namespace quorvane
