#pragma once
// Starting and watching processes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane::platform {

struct StartOptions {
  /// Start the child in a process group of its own (it then outlives a Ctrl+C sent to
  /// this process's group).
  bool newProcessGroup = true;
  /// File descriptor the child gets as standard output (standard error is shared as is).
  int stdoutFd = 1;
  /// Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extraEnv;
};

/// Starts `path` with `args` (not counting the program name, which is `path`) and the
/// environment of this process. Returns the child's process ID; the child is not waited
/// for. Errors: "posix_spawn: <reason>".
Result<pid_t> startProcess(const std::filesystem::path& path, const std::vector<std::string>& args,
                           const StartOptions& options = {});

/// Waits until process `pid` no longer exists, at most `timeout`. True when it is gone.
bool waitForProcessExit(pid_t pid, std::chrono::milliseconds timeout);

/// The system's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path tempDir();

}  // namespace quorvane::platform
