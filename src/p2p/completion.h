#pragma once
// Internal to the p2p layer: how a C++ thread waits for an operation the bridge runs on
// a goroutine of its own. The thread hands the bridge a token and waits on a plain
// atomic word; the goroutine fills in the outcome through the `complete` callback and
// wakes it (with a system call only when the waiter has gone to sleep). No C++ thread ever blocks inside Go, where each wake-up would be an OS
// thread hand-off through the Go scheduler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::p2p::bridge {

/// How long a waiter spins for one kind of operation, learned from how long that kind took
/// lately. A thread that went to sleep is woken tens of microseconds later than one still
/// running finds the outcome (more on a machine whose processors sit idle), which for a
/// short exchange is a large part of its time. So a kind that usually completes within
/// `cap` is waited for by spinning a little past its usual time; a kind that usually takes
/// longer (a distant peer) spins only the base time, and costs no processor time for it.
class SpinPolicy {
 public:
  explicit constexpr SpinPolicy(std::chrono::microseconds cap) noexcept
      : cap_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(cap).count()) {}

  /// The spin for the next wait: at least the base spin (`Completion::set_spin`).
  [[nodiscard]] std::chrono::nanoseconds budget() const noexcept;
  /// Counts one operation's time from its start to its outcome.
  void record(std::chrono::nanoseconds took) noexcept;

 private:
  long long cap_ns_;
  // Moving average over roughly the last eight operations, each counted as at most twice
  // the cap so that one stall does not stop the spinning for long; 0 before the first.
  std::atomic<long long> typical_ns_{0};
};

class Completion {
 public:
  /// A new waiter, with the reference the token hands to the bridge.
  static std::shared_ptr<Completion> make();

  /// The token to pass with the operation. The bridge completes it exactly once when it
  /// accepted the operation; when the call refused it, `cancel_token` must release it.
  [[nodiscard]] std::uint64_t token() const noexcept { return token_; }
  void cancel_token() noexcept;

  /// Hands the outcome to `fn` on the completing thread as soon as it is recorded, for a
  /// caller that does not wait. Set before the token is handed to the bridge; never run
  /// when the call refused the operation. `fn` runs on a bridge thread: it must return
  /// quickly and must not call into the bridge.
  void then(std::function<void(Completion&)> fn) { then_ = std::move(fn); }

  /// Waits for the outcome: spins briefly (an exchange on a fast path often ends within
  /// it), then sleeps on the atomic word. The bridge always completes an accepted
  /// operation, within the deadline the call was given.
  void wait() noexcept;
  /// As `wait`, spinning for `spin` instead of the base time.
  void wait(std::chrono::nanoseconds spin) noexcept;

  /// The outcome, valid after `wait`: the bridge's status code, a handle where the
  /// operation makes one, and the result bytes or the error text.
  int status = 0;
  std::int64_t value = 0;
  std::string data;

  /// The bridge's `complete` callback: records the outcome and wakes the waiter, then
  /// drops the token's reference. Any thread.
  static void on_complete(std::uint64_t token, int status, std::int64_t value, const char* data,
                          std::int64_t len) noexcept;

  /// How long `wait` spins before sleeping (process-wide; zero: never spin).
  static void set_spin(std::chrono::microseconds spin) noexcept;

 private:
  // kPending, kSleeping (pending, and the waiter sleeps on the word) or kDone.
  static constexpr std::uint32_t kPending = 0, kSleeping = 1, kDone = 2;
  std::atomic<std::uint32_t> done_{kPending};
  std::uint64_t token_ = 0;
  std::function<void(Completion&)> then_;
};

/// Starts an operation with a fresh token and waits for its outcome. `start(token)` makes
/// the bridge call and returns its error text (null when the operation was accepted); a
/// refused call yields `refused_status` with that text (freed with `free_text`). With a
/// `policy`, the wait spins as it says and the operation's time is counted in it.
template <typename Start, typename Free>
std::shared_ptr<Completion> run_to_completion(Start&& start, int refused_status, Free&& free_text,
                                              SpinPolicy* policy = nullptr) {
  auto c = Completion::make();
  const auto began = std::chrono::steady_clock::now();
  if (char* err = start(c->token())) {
    c->cancel_token();
    c->status = refused_status;
    c->data = err;
    free_text(err);
    return c;
  }
  if (policy == nullptr) {
    c->wait();
    return c;
  }
  c->wait(policy->budget());
  policy->record(std::chrono::steady_clock::now() - began);
  return c;
}

}  // namespace quorvane::p2p::bridge
