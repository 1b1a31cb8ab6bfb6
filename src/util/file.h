#pragma once
// Files of the data directory: whole reads and atomic whole writes.
//
// `write_file_atomic` writes to a temporary file in the same folder, syncs it, gives it
// `mode` and renames it over the target, so a reader sees the old or the new content and
// never a torn one. Writes to one path are serialised inside the process. A store that
// builds its content from shared state should take its own save lock around both the
// snapshot and the write, so that an older snapshot can never land last.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane::file {

/// The whole file. Errors read "open <path>: <reason>" (or "read ...").
Result<std::string> read_file(const std::filesystem::path& path);

/// Writes all `n` bytes at `data` to `fd`, going on after short and interrupted writes.
/// Returns 0, or the errno of the write that failed.
int write_all(int fd, const void* data, std::size_t n);

/// Atomically replaces `path` with `data`, giving the file `mode`.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

/// Removes from `dir` (not its sub-folders) the temporary files `write_file_atomic` leaves
/// when the process dies between creating one and renaming it over its target; the
/// target keeps its previous content, so nothing but the unfinished copy goes. Only
/// while no write into `dir` can be under way (at start-up). Returns how many it removed.
std::size_t remove_unfinished_writes(const std::filesystem::path& dir);

/// Creates `dir` and its parents when missing and sets `mode` on `dir` itself.
Status ensure_dir(const std::filesystem::path& dir, mode_t mode = 0755);

bool exists(const std::filesystem::path& path);

/// The folder of the running executable, or empty when it cannot be found.
std::filesystem::path executable_dir();
/// The running executable's path, or empty.
std::filesystem::path executable_path();

}  // namespace quorvane::file
