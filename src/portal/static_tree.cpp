#include "portal/static_tree.h"

#include <algorithm>

namespace quorvane::portal {

StaticTree::StaticTree(std::vector<File> files) : present_(true), files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.name < b.name; });
}

bool StaticTree::valid_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view elem = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string_view> StaticTree::read(std::string_view name) const noexcept {
  if (!present_ || !valid_name(name)) return std::nullopt;
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) return std::nullopt;
  return it->data;
}

}  // namespace quorvane::portal
