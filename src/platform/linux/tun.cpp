#include "platform/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::platform {

namespace {

std::string sysError(int err) { return std::strerror(err); }

// The adapter itself is gone: the descriptor stays open but is detached from any adapter.
bool adapterGone(int err) { return err == EBADFD; }

Status setMtu(const std::string& name, int mtu) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket: {}", sysError(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(sock, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(sock);
  if (rc < 0) return fail("SIOCSIFMTU {}: {}", name, sysError(err));
  return ok();
}

}  // namespace

Result<std::unique_ptr<TunDevice>> TunDevice::create(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return fail("invalid adapter name '{}'", name);
  int fd = ::open(kTunCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open {}: {}", kTunCloneDevice, sysError(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return fail("TUNSETIFF {}: {}", name, sysError(err));
  }
  if (auto st = setMtu(name, mtu); !st) {
    ::close(fd);
    return fail(st.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail("eventfd: {}", sysError(err));
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, wake, name));
}

TunDevice::~TunDevice() { (void)close(); }

bool TunDevice::enter() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_acquire)) return false;
  ++users_;
  return true;
}

void TunDevice::leave() {
  std::lock_guard lock(mu_);
  if (--users_ == 0) cv_.notify_all();
}

Result<std::size_t> TunDevice::read(std::span<std::uint8_t> buf, std::size_t offset) {
  if (offset >= buf.size()) return fail("read buffer too small for offset {}", offset);
  if (!enter()) return fail("device closed");
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leave(); }
  } guard{this};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail("poll: {}", sysError(errno));
    }
    if (fds[1].revents != 0 || closed()) return fail("device closed");
    ssize_t n = ::read(fd_, buf.data() + offset, buf.size() - offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EAGAIN || err == EINTR) continue;
    if (adapterGone(err)) lost_.store(true, std::memory_order_release);
    return fail("read: {}", sysError(err));
  }
}

Status TunDevice::write(std::span<const std::uint8_t> buf, std::size_t offset) {
  if (offset > buf.size()) return fail("write buffer too small for offset {}", offset);
  if (!enter()) return fail("device closed");
  ssize_t n = ::write(fd_, buf.data() + offset, buf.size() - offset);
  int err = errno;
  leave();
  if (n < 0) {
    if (adapterGone(err)) lost_.store(true, std::memory_order_release);
    return fail("write: {}", sysError(err));
  }
  return ok();
}

Status TunDevice::close() {
  std::unique_lock lock(mu_);
  if (released_) return ok();
  closed_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  cv_.wait(lock, [&] { return users_ == 0; });
  released_ = true;
  int rc = ::close(fd_);
  int err = errno;
  ::close(wake_fd_);
  if (rc < 0) return fail("close: {}", sysError(err));
  return ok();
}

}  // namespace quorvane::platform
