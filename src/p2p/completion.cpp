#include "p2p/completion.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quorvane::p2p::bridge {

namespace {
std::atomic<long long> spin_ns{20'000};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}
}  // namespace

std::shared_ptr<Completion> Completion::make() {
  auto c = std::make_shared<Completion>();
  // The token is a heap copy of the shared pointer: whatever happens to the waiter, the
  // object lives until the bridge's one completion has been recorded.
  c->token_ = reinterpret_cast<std::uint64_t>(new std::shared_ptr<Completion>(c));
  return c;
}

void Completion::cancel_token() noexcept {
  delete reinterpret_cast<std::shared_ptr<Completion>*>(token_);
  token_ = 0;
}

std::chrono::nanoseconds SpinPolicy::budget() const noexcept {
  const long long base = spin_ns.load(std::memory_order_relaxed);
  const long long typical = typical_ns_.load(std::memory_order_relaxed);
  if (typical == 0 || typical > cap_ns_) return std::chrono::nanoseconds(base);
  return std::chrono::nanoseconds(std::max(base, std::min(cap_ns_, typical + typical / 2)));
}

void SpinPolicy::record(std::chrono::nanoseconds took) noexcept {
  const long long t = std::clamp<long long>(took.count(), 0, 2 * cap_ns_);
  const long long old = typical_ns_.load(std::memory_order_relaxed);
  // Two waiters recording at once may lose one sample; the average only steers the spin.
  typical_ns_.store(old == 0 ? std::max<long long>(t, 1) : old + (t - old) / 8, std::memory_order_relaxed);
}

void Completion::wait() noexcept { wait(std::chrono::nanoseconds(spin_ns.load(std::memory_order_relaxed))); }

void Completion::wait(std::chrono::nanoseconds spin) noexcept {
  const long long budget = spin.count();
  if (budget > 0 && done_.load(std::memory_order_acquire) != kDone) {
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(budget);
    do {
      for (int i = 0; i < 64; ++i) {
        if (done_.load(std::memory_order_acquire) == kDone) return;
        cpu_relax();
      }
    } while (std::chrono::steady_clock::now() < end);
  }
  // Announce the sleep, so that the completer makes the wake-up call only when someone
  // sleeps; the word is private to this process.
  std::uint32_t seen = kPending;
  if (!done_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire) && seen == kDone) return;
  while (done_.load(std::memory_order_acquire) != kDone) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&done_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
  }
}

void Completion::on_complete(std::uint64_t token, int status, std::int64_t value, const char* data,
                             std::int64_t len) noexcept {
  auto* held = reinterpret_cast<std::shared_ptr<Completion>*>(token);
  if (held == nullptr) return;
  auto c = std::move(*held);
  delete held;
  c->status = status;
  c->value = value;
  if (data != nullptr && len > 0) c->data.assign(data, static_cast<std::size_t>(len));
  if (c->then_) std::exchange(c->then_, nullptr)(*c);
  if (c->done_.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&c->done_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Completion::set_spin(std::chrono::microseconds spin) noexcept {
  spin_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(spin).count(), std::memory_order_relaxed);
}

}  // namespace quorvane::p2p::bridge
