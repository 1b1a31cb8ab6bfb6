#pragma once
// Showing a folder in the desktop's file manager.

#include <filesystem>

#include "util/error.h"

namespace quorvane::platform {

/// Opens `path` in the file manager: a folder itself, anything else (a file, or a path
/// whose information cannot be read) its containing folder. The opener is started and
/// not waited for; the path is passed as one argument, never through a shell's parsing.
/// On Linux the opener is "xdg-open" looked up on PATH, or the program named by
/// QUORVANE_FILE_OPENER when that is set (tests record the call). Errors: "exec:
/// \"xdg-open\": executable file not found in $PATH", or the start's own error.
Status openInFileManager(const std::filesystem::path& path);

}  // namespace quorvane::platform
