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

/// What a process that ran to its end printed, and how it ended.
struct ProcessOutput {
  /// The exit code; 128 + the signal number when a signal ended it.
  int exitCode = 0;
  /// Standard output and standard error together, in the order written.
  std::string output;
};

/// Runs `path` with `args` (no shell) to its end, at most `timeout` (then it is killed),
/// and captures its output. A bare name is looked up on PATH. The exit code is not
/// judged here. Errors: "<name>: executable file not found in $PATH", "posix_spawn:
/// <reason>", "<name> timed out after <ms> ms".
Result<ProcessOutput> runProcess(const std::filesystem::path& path, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout);

/// The first executable file named `name` in the folders of PATH; empty when none is.
std::filesystem::path findInPath(const std::string& name);

/// The system's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path tempDir();

}  // namespace quorvane::platform
