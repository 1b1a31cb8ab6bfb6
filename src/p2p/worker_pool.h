#pragma once
// Internal to the p2p layer: threads that run callbacks handed over by the bridge, so
// the bridge's own threads never wait for feature code.
//
// A pool starts threads as jobs arrive, up to `max_threads`, and lets a thread end after
// it has been idle for a while. With max_threads = 1 jobs run one at a time in order.
// Jobs that find every thread busy wait in a queue of at most `max_queued`; past it
// `post` refuses them, so a flood cannot grow the backlog without bound.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvane::p2p {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(30),
                      std::size_t max_queued = static_cast<std::size_t>(-1));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues a job. Returns false (and leaves `job` untouched) once stopped, or when
  /// every thread is busy and `max_queued` jobs already wait.
  bool post(std::function<void()>& job);
  /// Drops the jobs not yet started and waits for the running ones to return, except the
  /// job of the calling thread when it is one of this pool's. Idempotent.
  void stop();
  /// True when the calling thread is one of this pool's.
  [[nodiscard]] bool on_worker_thread() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::p2p
