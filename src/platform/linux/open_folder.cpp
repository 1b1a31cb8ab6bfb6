#include "platform/open_folder.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/process.h"

namespace quorvane::platform {

Status openInFileManager(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  std::string program;
  if (const char* opener = std::getenv("QUORVANE_FILE_OPENER"); opener != nullptr && *opener != '\0') {
    program = opener;
    if (::access(program.c_str(), X_OK) != 0) return fail("exec: \"{}\": {}", program, std::strerror(errno));
  } else {
    auto found = findInPath("xdg-open");
    if (found.empty()) return fail("exec: \"xdg-open\": executable file not found in $PATH");
    program = found.string();
  }
  // A short-lived shell starts the opener in the background and ends at once, so the
  // opener is never left as this process's unreaped child. Both texts are passed as
  // arguments, never as part of the script.
  StartOptions opts;
  opts.newProcessGroup = true;
  auto pid = startProcess("/bin/sh", {"-c", "\"$0\" \"$1\" >/dev/null 2>&1 </dev/null &", program, target.string()},
                          opts);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ok();
}

}  // namespace quorvane::platform
