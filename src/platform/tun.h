#pragma once
// TunDevice: a layer-3 TUN adapter of the operating system.
//
// `create` makes the adapter from the kernel's TUN clone device and sets its MTU; the
// adapter exists exactly as long as its TunDevice is open, and `close` (or the
// destructor) removes it. Packets are bare IP packets, without any per-packet header.
//
// Threads: one thread may block in `read` while others `write` or `close`. A `close`
// from any thread wakes a blocked `read` at once, and every later `read` or `write`
// fails with "device closed" without touching the descriptor, so a closed device is
// never read. When the adapter disappears from under an open device (deleted from
// outside), reads and writes fail and `lost()` turns true; only a new device helps then.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "util/error.h"

namespace quorvane::platform {

/// The kernel's TUN clone device.
inline constexpr const char* kTunCloneDevice = "/dev/net/tun";

class TunDevice {
 public:
  /// Creates the adapter `name` with `mtu`. The adapter is left down and without an
  /// address. Errors carry the system's reason, e.g. "open /dev/net/tun: No such file or
  /// directory" or "TUNSETIFF quorvane0: Operation not permitted".
  static Result<std::unique_ptr<TunDevice>> create(const std::string& name, int mtu);

  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  /// Reads at most one packet into `buf` starting at byte `offset`; returns its size.
  /// Blocks until a packet arrives or the device is closed. A packet longer than the
  /// room after `offset` is cut to that room.
  Result<std::size_t> read(std::span<std::uint8_t> buf, std::size_t offset);
  /// Writes the one packet that starts at byte `offset` of `buf`. Never blocks for long.
  Status write(std::span<const std::uint8_t> buf, std::size_t offset);
  /// Removes the adapter; wakes a blocked `read`. The first call reports the close's
  /// error, later calls succeed and do nothing. Waits for running reads and writes to
  /// leave the descriptor before it releases it.
  Status close();

  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  /// True once the adapter was found gone while this device was open.
  [[nodiscard]] bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }

 private:
  TunDevice(int fd, int wake_fd, std::string name) : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {}
  bool enter();
  void leave();

  int fd_;
  int wake_fd_;  // an eventfd that `close` signals, polled beside the device
  std::string name_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> lost_{false};
  std::mutex mu_;  // guards users_ and the release of the descriptors
  std::condition_variable cv_;
  int users_ = 0;
  bool released_ = false;
};

}  // namespace quorvane::platform
