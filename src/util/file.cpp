#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace quorvane::file {

namespace fs = std::filesystem;

namespace {
std::mutex& path_lock(const fs::path& p) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[fs::absolute(p).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string errno_text(int e) { return std::strerror(e); }

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempSuffix = 6;  // the XXXXXX of mkostemp

// "." + target name + ".tmp-" + six letters or digits: the names `write_file_atomic` makes.
bool is_unfinished_write(std::string_view name) {
  if (name.size() < 2 + kTempMark.size() + kTempSuffix || name[0] != '.') return false;
  const auto suffix = name.substr(name.size() - kTempSuffix);
  if (name.substr(name.size() - kTempSuffix - kTempMark.size(), kTempMark.size()) != kTempMark) return false;
  for (char c : suffix)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail("read {}: {}", path.string(), errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

int write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

Status write_file_atomic(const fs::path& path, std::string_view data, mode_t mode) {
  std::lock_guard guard(path_lock(path));
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path.string(), errno_text(errno));
  auto cleanup = [&](int e, const char* what) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail("{} {}: {}", what, path.string(), errno_text(e));
  };
  if (int e = write_all(fd, data.data(), data.size())) return cleanup(e, "write");
  if (::fchmod(fd, mode) != 0) return cleanup(errno, "chmod");
  if (::fsync(fd) != 0) return cleanup(errno, "sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("close {}: {}", path.string(), errno_text(e));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return fail("rename {}: {}", path.string(), errno_text(e));
  }
  return ok();
}

std::size_t remove_unfinished_writes(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || !is_unfinished_write(it->path().filename().string())) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status ensure_dir(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir {}: {}", dir.string(), ec.message());
  if (::chmod(dir.c_str(), mode) != 0) return fail("chmod {}: {}", dir.string(), errno_text(errno));
  return ok();
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

fs::path executable_dir() {
  auto p = executable_path();
  return p.empty() ? p : p.parent_path();
}

}  // namespace quorvane::file
