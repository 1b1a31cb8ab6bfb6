#pragma once
// Showing a folder in the desktop's file manager.

#include <filesystem>

#include "util/error.h"

namespace quorvane::platform {

/// Starts the desktop's folder opener ("xdg-open", looked up on PATH) on `folder` and
/// returns without waiting for it; the folder is passed as one argument, never through a
/// shell's parsing. Errors: "exec: \"xdg-open\": executable file not found in $PATH",
/// or the start's own error.
Status openInFileManager(const std::filesystem::path& folder);

}  // namespace quorvane::platform
