#include "node/base/bootnode_activity.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "util/log.h"

namespace quorvane::node {

std::string formatElapsed(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const bool negative = d.count() < 0;
  long long ns = negative ? -d.count() : d.count();
  long long secs = (ns + 500'000'000LL) / 1'000'000'000LL;  // halves away from zero
  std::string sign = negative && secs > 0 ? "-" : "";
  if (secs < 60) return fmt::format("{}{}s", sign, secs);
  long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h == 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}h{}m{}s", sign, h, m, s);
}

// One thread that runs delayed tasks in the order of their due times. It starts with the
// first task; destroying the timer drops what is pending and joins the thread.
class ActivityTimer {
 public:
  ActivityTimer() = default;
  ActivityTimer(const ActivityTimer&) = delete;
  ActivityTimer& operator=(const ActivityTimer&) = delete;
  ~ActivityTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fn = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stopping_ = false;
  std::thread thread_;
};

ActivityTables::ActivityTables(Clock clock, Scheduler scheduler)
    : clock_(std::move(clock)), scheduler_(std::move(scheduler)) {
  if (!clock_.steady) clock_.steady = [] { return std::chrono::steady_clock::now(); };
  if (!clock_.wall) clock_.wall = [] { return std::chrono::system_clock::now(); };
  if (!scheduler_) {
    timer_ = std::make_unique<ActivityTimer>();
    scheduler_ = [timer = timer_.get()](std::chrono::milliseconds delay, std::function<void()> fn) {
      timer->schedule(delay, std::move(fn));
    };
  }
}

ActivityTables::~ActivityTables() = default;

ActivityTables& ActivityTables::process() {
  static ActivityTables tables;
  return tables;
}

bool ActivityTables::TryStartDomainRegistration(const std::string& domain) {
  std::lock_guard lock(domainRegistrationInProgressMu_);
  const auto now = clock_.steady();
  if (auto it = domainRegistrationInProgress_.find(domain); it != domainRegistrationInProgress_.end()) {
    const auto elapsed = now - it->second;
    if (elapsed < kDomainOperationStaleAfter) {
      log::line("[BOOTNODE POOL] Domain {} registration already in progress (started {} ago)", log::sanitize(domain),
                formatElapsed(elapsed));
      return false;
    }
    log::line("[BOOTNODE POOL] Domain {} registration was stale (started {} ago), allowing retry",
              log::sanitize(domain), formatElapsed(elapsed));
  }
  domainRegistrationInProgress_[domain] = now;
  return true;
}

void ActivityTables::FinishDomainRegistration(const std::string& domain) {
  std::lock_guard lock(domainRegistrationInProgressMu_);
  domainRegistrationInProgress_.erase(domain);
}

void ActivityTables::SetBootnodeActivity(const std::string& peerID, const std::string& action,
                                         const std::string& target) {
  {
    std::unique_lock lock(bootnodeActivitiesMu_);
    bootnodeActivities_[peerID] = BootnodeActivity{action, target, clock_.wall()};
  }
  log::line("[BOOTNODE ACTIVITY] {}: {} {}", log::short_id(peerID), action, log::sanitize(target));
}

void ActivityTables::ClearBootnodeActivity(const std::string& peerID) {
  scheduler_(std::chrono::duration_cast<std::chrono::milliseconds>(kActivityClearDelay), [this, peerID] {
    {
      std::unique_lock lock(bootnodeActivitiesMu_);
      bootnodeActivities_.erase(peerID);
    }
    log::line("[BOOTNODE ACTIVITY] {}: cleared", log::short_id(peerID));
  });
}

std::optional<BootnodeActivity> ActivityTables::GetBootnodeActivity(const std::string& peerID) const {
  std::shared_lock lock(bootnodeActivitiesMu_);
  auto it = bootnodeActivities_.find(peerID);
  if (it == bootnodeActivities_.end()) return std::nullopt;
  return it->second;
}

bool TryStartDomainRegistration(const std::string& domain) {
  return ActivityTables::process().TryStartDomainRegistration(domain);
}
void FinishDomainRegistration(const std::string& domain) { ActivityTables::process().FinishDomainRegistration(domain); }
void SetBootnodeActivity(const std::string& peerID, const std::string& action, const std::string& target) {
  ActivityTables::process().SetBootnodeActivity(peerID, action, target);
}
void ClearBootnodeActivity(const std::string& peerID) { ActivityTables::process().ClearBootnodeActivity(peerID); }
std::optional<BootnodeActivity> GetBootnodeActivity(const std::string& peerID) {
  return ActivityTables::process().GetBootnodeActivity(peerID);
}

}  // namespace quorvane::node
