// The apply operations of the administration state: the bootnodes' gossip (and the
// administrator's own changes) go through them. Each changes its map under the map's
// lock and rewrites the map's file whole (mode 0644). One save lock per store is held
// from the change to the end of the write, so two concurrent applies land in the order
// they changed the map and an older copy never overwrites a newer one.

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "node/core/node.h"
#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

std::mutex pageVisibilitySaveMu;
std::mutex subAdminsSaveMu;
std::mutex bootnodeAliasesSaveMu;

Status saveStore(const std::string& dataDir, const char* name, const json::Json& value) {
  return file::write_file_atomic(std::filesystem::path(dataDir) / name, json::indented(value), 0644);
}

}  // namespace

void Node::applyPageVisibility(const std::unordered_map<std::string, bool>& pages) {
  std::lock_guard save(pageVisibilitySaveMu);
  json::Json snapshot = json::Json::object();
  {
    std::unique_lock lock(pageVisibilityMu);
    for (const auto& [page, shown] : pages) pageVisibility[page] = shown;
    for (const auto& [page, shown] : pageVisibility) snapshot[page] = shown;
  }
  if (auto st = saveStore(dataDir, "page_visibility.json", snapshot); !st) {
    log::line("[PAGE VISIBILITY] Failed to save: {}", st.error());
  }
}

void Node::applySubAdmins(const std::vector<std::string>& ids) {
  std::lock_guard save(subAdminsSaveMu);
  std::vector<std::string> sorted;
  {
    std::unique_lock lock(subAdminsMu);
    subAdmins.clear();
    for (const auto& id : ids) subAdmins[id] = true;
    for (const auto& [id, on] : subAdmins) sorted.push_back(id);
  }
  // Sorted so that the same set always gives the same file.
  std::sort(sorted.begin(), sorted.end());
  if (auto st = saveStore(dataDir, "sub_admins.json", json::Json(sorted)); !st) {
    log::line("[SUBADMIN] Failed to save: {}", st.error());
  }
}

void Node::applyBootnodeAliases(const std::unordered_map<std::string, std::string>& aliases) {
  std::lock_guard save(bootnodeAliasesSaveMu);
  json::Json snapshot = json::Json::object();
  {
    std::unique_lock lock(bootnodeAliasesMu);
    bootnodeAliases = aliases;
    for (const auto& [id, alias] : bootnodeAliases) snapshot[id] = alias;
  }
  if (auto st = saveStore(dataDir, "bootnode_aliases.json", snapshot); !st) {
    log::line("[BOOTNODE ALIAS] Failed to save: {}", st.error());
  }
}

}  // namespace quorvane::node
