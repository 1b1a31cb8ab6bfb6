#pragma once
// A machine-wide named guard that only one running process may hold.
//
// On Linux the guard is an abstract-namespace UNIX socket bound under the name; the
// kernel drops it when the holder ends, however it ends, so a crashed instance never
// leaves a stale guard. Abstract sockets belong to a network namespace: processes in
// different network namespaces hold separate guards.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane::platform {

/// The guard's name for the program ("Global\QuorvaneSingleInstance"), followed by the
/// value of QUORVANE_INSTANCE_NAME when that variable is set (tests run several
/// instances side by side under their own names).
std::string singleInstanceName();

class SingleInstance {
 public:
  /// Takes the guard `name`. nullopt: another process holds it. Error: the guard could
  /// be neither created nor opened.
  static Result<std::optional<SingleInstance>> acquire(std::string_view name);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  /// Gives the guard up (before starting a replacement process). Idempotent.
  void release() noexcept;
  /// Takes the same guard again after `release` (a replacement that failed to start).
  /// True when it is held again.
  bool acquireAgain();
  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

 private:
  SingleInstance(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

}  // namespace quorvane::platform
