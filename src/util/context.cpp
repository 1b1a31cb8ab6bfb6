#include "util/context.h"

#include <algorithm>
#include <thread>

namespace quorvane {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> callbacks;

  void cancel_tree() {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : cbs) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel_tree();
  }

  bool is_cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

namespace {
// A child of `parent` with the given deadline; born cancelled when the parent is.
std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent,
                                           std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  bool parent_cancelled = false;
  {
    std::lock_guard lock(parent->mu);
    parent_cancelled = parent->cancelled;
    if (!parent_cancelled) {
      // Drop children that are gone so a long-lived parent does not grow without bound.
      auto& ch = parent->children;
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(s);
    }
  }
  if (parent_cancelled) s->cancelled = true;
  return s;
}
}  // namespace

Context Context::with_deadline(Clock::time_point dl) const {
  auto pd = deadline();
  return Context(make_child(state_, (pd && *pd < dl) ? pd : std::optional(dl)));
}

Context Context::with_timeout(Clock::duration timeout) const { return with_deadline(Clock::now() + timeout); }

Context Context::with_cancel() const { return Context(make_child(state_, deadline())); }

void Context::cancel() const { state_->cancel_tree(); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  std::optional<Clock::time_point> dl;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return Error("context canceled");
    dl = state_->deadline;
  }
  if (dl && Clock::now() >= *dl) return Error("context deadline exceeded");
  return std::nullopt;
}

Context::Clock::duration Context::remaining(Clock::duration fallback) const {
  if (done()) return Clock::duration::zero();
  auto dl = deadline();
  if (!dl) return fallback;
  return std::max(Clock::duration::zero(), *dl - Clock::now());
}

long long Context::remaining_ms(long long fallback_ms) const {
  if (done()) return 0;
  auto r = remaining(std::chrono::milliseconds(fallback_ms));
  // Rounded up: a wait handed on in milliseconds (to the network bridge) must not end
  // before this scope does, or a caller that finds the wait timed out would still see
  // its scope running.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(r).count();
  return std::max<long long>(ms, 1);
}

bool Context::sleep_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  while (!state_->cancelled) {
    auto now = Clock::now();
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (now >= limit) return now >= until;
    state_->cv.wait_until(lock, limit);
  }
  return false;
}

void Context::on_done(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      state_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace quorvane
