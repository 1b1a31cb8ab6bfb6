#include "platform/open_folder.h"

#include <cstdlib>
#include <system_error>

#include "platform/process.h"

namespace quorvane::platform {

Status openInFileManager(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  const char* opener = std::getenv("QUORVANE_FILE_OPENER");
  std::filesystem::path program = opener != nullptr && *opener != '\0' ? opener : "/usr/bin/xdg-open";
  StartOptions opts;
  opts.newProcessGroup = true;
  auto pid = startProcess(program, {target.string()}, opts);
  if (!pid) return std::unexpected(pid.error());
  return ok();
}

}  // namespace quorvane::platform
