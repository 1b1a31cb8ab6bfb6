#pragma once
// Context: a cancellation scope with an optional deadline.
//
// A Context is a cheap handle (shared state); copies refer to the same scope. A child
// made with `with_timeout` or `with_cancel` is done when its own deadline passes, when it
// is cancelled, or when any ancestor is done. Every blocking network call in the program
// takes a Context and turns `remaining()` into its own time-out. All methods are
// thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// A scope that is never done unless cancelled.
  static Context background();

  /// A child that is done after `timeout` at the latest.
  [[nodiscard]] Context with_timeout(Clock::duration timeout) const;
  /// A child with an absolute deadline (the earlier of it and the parent's).
  [[nodiscard]] Context with_deadline(Clock::time_point deadline) const;
  /// A child that can be cancelled on its own.
  [[nodiscard]] Context with_cancel() const;

  /// Ends this scope and every child of it. Idempotent.
  void cancel() const;

  [[nodiscard]] bool done() const;
  /// Empty while not done; else "context canceled" or "context deadline exceeded".
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;
  /// Time left before the deadline (zero when done); `fallback` when there is no deadline.
  [[nodiscard]] Clock::duration remaining(Clock::duration fallback = std::chrono::hours(24 * 365)) const;
  /// `remaining()` in whole milliseconds rounded up (a wait of that many milliseconds
  /// started now ends no earlier than the scope), at least 1 while not done, 0 when done.
  [[nodiscard]] long long remaining_ms(long long fallback_ms = 30'000) const;

  /// Sleeps for `d` or until the scope is done. Returns false when it ended early
  /// because the scope is done, true when the full time passed.
  bool sleep_for(Clock::duration d) const;

  /// Runs `fn` once when the scope (or an ancestor) is cancelled, at once when it is
  /// cancelled already. A deadline passing does not run it. The callback runs on the
  /// thread that cancels and must not block.
  void on_done(std::function<void()> fn) const;

 public:
  struct State;  // shared scope state; opaque outside context.cpp

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvane
