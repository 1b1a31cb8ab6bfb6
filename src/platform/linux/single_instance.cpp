#include "platform/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvane::platform {

std::string singleInstanceName() {
  std::string name = "Global\\QuorvaneSingleInstance";
  if (const char* suffix = std::getenv("QUORVANE_INSTANCE_NAME")) name += suffix;
  return name;
}

Result<std::optional<SingleInstance>> SingleInstance::acquire(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL byte, then the name (not NUL-terminated).
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return fail("invalid guard name: {}", name);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return std::optional<SingleInstance>();
    return fail("bind: {}", std::strerror(err));
  }
  return std::optional<SingleInstance>(SingleInstance(fd, std::string(name)));
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quorvane::platform

namespace quorvane::platform {

bool SingleInstance::acquireAgain() {
  if (held()) return true;
  auto again = acquire(name_);
  if (!again || !*again) return false;
  fd_ = std::exchange((*again)->fd_, -1);
  return true;
}

}  // namespace quorvane::platform
