#pragma once
// A read-only tree of files addressed by slash-separated names ("index.html",
// "audio/1.mp3"), such as the web app compiled into the executable.
//
// Names follow the rules of a rooted-nowhere file tree: no leading or trailing "/", no
// empty, "." or ".." element. A name that breaks them, names a folder, or is not in the
// tree is simply not found. Lookups never allocate and are safe from any thread.

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::portal {

class StaticTree {
 public:
  struct File {
    std::string_view name;
    std::string_view data;
  };

  /// A tree that is not there at all (its folder could not be opened).
  StaticTree() = default;
  /// A tree holding `files`; their names must be valid and unique. The data must outlive
  /// the tree.
  explicit StaticTree(std::vector<File> files);

  /// False for a tree that is not there; its lookups find nothing.
  [[nodiscard]] bool present() const noexcept { return present_; }
  /// The file's bytes, or nothing when `name` is invalid, a folder or absent.
  [[nodiscard]] std::optional<std::string_view> read(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<File>& files() const noexcept { return files_; }

  /// Whether `name` is a valid slash-separated relative path: no empty, "." or ".."
  /// elements, no leading or trailing slash; the root name "." is not valid here.
  [[nodiscard]] static bool valid_name(std::string_view name) noexcept;

 private:
  bool present_ = false;
  std::vector<File> files_;  // sorted by name
};

/// The web app compiled into the executable: the contents of the "portal-build" folder
/// of the source tree at build time. Not present when that folder was missing.
const StaticTree& embedded_portal_tree();

}  // namespace quorvane::portal
