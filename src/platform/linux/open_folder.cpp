#include "platform/open_folder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace quorvane::platform {

namespace {

std::filesystem::path findOnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto cut = rest.find(':');
    std::string_view dir = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (dir.empty()) dir = ".";
    auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return {};
}

}  // namespace

Status openInFileManager(const std::filesystem::path& folder) {
  auto opener = findOnPath("xdg-open");
  if (opener.empty()) return fail("exec: \"xdg-open\": executable file not found in $PATH");
  // A short-lived shell puts the opener in the background and exits at once, so nothing
  // is left to reap; the paths reach it as positional arguments, not as command text.
  auto pid = startProcess("/bin/sh", {"-c", "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &", opener.string(),
                                      folder.string()});
  if (!pid) return fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok();
}

}  // namespace quorvane::platform
