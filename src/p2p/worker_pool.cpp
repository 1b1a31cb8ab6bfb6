#include "p2p/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <algorithm>

namespace quorvane::p2p {

struct WorkerPool::State {
  std::size_t max_threads;
  std::size_t max_queued;
  std::chrono::milliseconds idle;
  std::mutex mu;
  std::condition_variable work_cv;  // a job arrived, or stopping
  std::condition_variable done_cv;  // a thread ended
  std::deque<std::function<void()>> jobs;
  std::size_t live = 0;  // threads started and not yet ended
  std::size_t idle_threads = 0;
  bool stopping = false;
};

namespace {
// The pool the current thread works for; lets `stop` skip waiting for itself.
thread_local const WorkerPool::State* current_pool = nullptr;

void worker_loop(std::shared_ptr<WorkerPool::State> st) {
  current_pool = st.get();
  std::unique_lock lock(st->mu);
  for (;;) {
    ++st->idle_threads;
    bool woke = st->work_cv.wait_for(lock, st->idle, [&] { return st->stopping || !st->jobs.empty(); });
    --st->idle_threads;
    if (st->stopping || !woke) break;
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // destroy what the job captured before taking the lock again
    lock.lock();
  }
  --st->live;
  st->done_cv.notify_all();
  current_pool = nullptr;
}
}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle, std::size_t max_queued)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queued = max_queued;
  state_->idle = idle;
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()>& job) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return false;
  // Jobs beyond the idle threads and the threads still to be started wait in the queue.
  std::size_t room = state_->idle_threads + (state_->max_threads - std::min(state_->live, state_->max_threads));
  if (state_->jobs.size() >= room && state_->jobs.size() - room >= state_->max_queued) return false;
  state_->jobs.push_back(std::move(job));
  if (state_->idle_threads >= state_->jobs.size() || state_->live >= state_->max_threads) {
    // Woken after the unlock, the worker finds the lock free instead of blocking on it.
    lock.unlock();
    state_->work_cv.notify_one();
    return true;
  }
  ++state_->live;
  lock.unlock();
  try {
    std::thread(worker_loop, state_).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job waits for a running thread to take it.
    lock.lock();
    --state_->live;
    state_->done_cv.notify_all();
  }
  return true;
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->work_cv.notify_all();
  }
  dropped.clear();  // run the captured objects' destructors outside the lock
  std::size_t self = on_worker_thread() ? 1 : 0;
  std::unique_lock lock(state_->mu);
  state_->done_cv.wait(lock, [&] { return state_->live <= self; });
}

bool WorkerPool::on_worker_thread() const noexcept { return current_pool == state_.get(); }

}  // namespace quorvane::p2p
