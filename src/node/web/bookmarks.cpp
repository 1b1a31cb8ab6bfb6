// Bookmarked sites: bookmarks.json in the data directory, a JSON array of strings written
// whole (two-space indent, 0644) after each change.

#include <algorithm>
#include <filesystem>

#include "node/core/node.h"
#include "node/bootnet/wire.h"
#include "util/file.h"

namespace quorvane::node {

namespace {

std::filesystem::path bookmarksPath(const std::string& dataDir) {
  return std::filesystem::path(dataDir) / "bookmarks.json";
}

Result<std::vector<std::string>> readBookmarks(const std::string& dataDir) {
  const auto path = bookmarksPath(dataDir);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::vector<std::string>{};
  auto text = file::read_file(path);
  if (!text) return fail(text.error());
  auto doc = json::parse(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail("json: cannot unmarshal {} into Go value of type []string", jsonKind(*doc));
  std::vector<std::string> out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return fail("json: cannot unmarshal {} into Go value of type string", jsonKind(v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Status writeBookmarks(const std::string& dataDir, const std::vector<std::string>& list) {
  return file::write_file_atomic(bookmarksPath(dataDir), json::indented(json::Json(list)), 0644);
}

}  // namespace

Result<std::vector<std::string>> Node::GetBookmarks(const Context&) const {
  std::lock_guard lock(bookmarksMu);
  return readBookmarks(dataDir);
}

Status Node::AddBookmark(const Context&, const std::string& domain) {
  std::lock_guard lock(bookmarksMu);
  auto list = readBookmarks(dataDir);
  if (!list) return fail(list.error());
  if (std::find(list->begin(), list->end(), domain) != list->end()) return {};
  list->push_back(domain);
  return writeBookmarks(dataDir, *list);
}

Status Node::DeleteBookmark(const Context&, const std::string& domain) {
  std::lock_guard lock(bookmarksMu);
  auto list = readBookmarks(dataDir);
  if (!list) return fail(list.error());
  std::erase(*list, domain);
  return writeBookmarks(dataDir, *list);
}

}  // namespace quorvane::node
