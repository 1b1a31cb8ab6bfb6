// The writers of the administration state: the bootnodes' pushes (apply operations) and
// the administrators' own changes (Set operations) go through them. Each changes its map
// under the map's lock and rewrites the map's file whole, compact, mode 0644. One save
// lock per store is held from the change to the end of the write, so two concurrent
// writers land in the order they changed the map and an older copy never overwrites a
// newer one.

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

void saveStore(const std::string& dataDir, const char* name, const char* tag, const json::Json& value) {
  if (auto st = file::write_file_atomic(std::filesystem::path(dataDir) / name, json::compact(value), 0644); !st) {
    log::line("{} Failed to save: {}", tag, st.error());
  }
}

// The caller holds `pageVisibilitySaveMu`.
void savePages(Node& n) {
  json::Json snapshot = json::Json::object();
  {
    std::shared_lock lock(n.pageVisibilityMu);
    for (const auto& [page, shown] : n.pageVisibility) snapshot[page] = shown;
  }
  saveStore(n.dataDir, "page_visibility.json", "[PAGE VISIBILITY]", snapshot);
}

// The caller holds `subAdminsSaveMu`.
void saveSubAdmins(Node& n) {
  auto ids = n.GetSubAdmins();
  // Sorted so that the same set always gives the same file.
  std::sort(ids.begin(), ids.end());
  saveStore(n.dataDir, "sub_admins.json", "[SUBADMIN]", json::Json(ids));
}

// The caller holds `bootnodeAliasesSaveMu`.
void saveAliases(Node& n) {
  json::Json snapshot = json::Json::object();
  {
    std::shared_lock lock(n.bootnodeAliasesMu);
    for (const auto& [id, alias] : n.bootnodeAliases) snapshot[id] = alias;
  }
  saveStore(n.dataDir, "bootnode_aliases.json", "[BOOTNODE ALIAS]", snapshot);
}

}  // namespace

void Node::applyPageVisibility(const std::unordered_map<std::string, bool>& pages) {
  std::lock_guard save(pageVisibilitySaveMu);
  {
    std::unique_lock lock(pageVisibilityMu);
    for (const auto& [page, shown] : pages) pageVisibility[page] = shown;
  }
  savePages(*this);
}

void Node::SetPageVisibility(const std::string& page, bool visible) {
  std::lock_guard save(pageVisibilitySaveMu);
  {
    std::unique_lock lock(pageVisibilityMu);
    pageVisibility[page] = visible;
  }
  savePages(*this);
}

void Node::applySubAdmins(const std::vector<std::string>& ids) {
  std::lock_guard save(subAdminsSaveMu);
  {
    std::unique_lock lock(subAdminsMu);
    subAdmins.clear();
    for (const auto& id : ids) subAdmins[id] = true;
  }
  saveSubAdmins(*this);
}

void Node::SetSubAdmin(const std::string& peerId, bool isSubAdmin) {
  std::lock_guard save(subAdminsSaveMu);
  {
    std::unique_lock lock(subAdminsMu);
    if (isSubAdmin) {
      subAdmins[peerId] = true;
    } else {
      subAdmins.erase(peerId);
    }
  }
  saveSubAdmins(*this);
}

void Node::applyBootnodeAliases(const std::unordered_map<std::string, std::string>& aliases) {
  std::lock_guard save(bootnodeAliasesSaveMu);
  {
    std::unique_lock lock(bootnodeAliasesMu);
    bootnodeAliases = aliases;
  }
  saveAliases(*this);
}

void Node::SetBootnodeAlias(const std::string& peerId, const std::string& alias) {
  std::lock_guard save(bootnodeAliasesSaveMu);
  {
    std::unique_lock lock(bootnodeAliasesMu);
    if (alias.empty()) {
      bootnodeAliases.erase(peerId);
    } else {
      bootnodeAliases[peerId] = alias;
    }
  }
  saveAliases(*this);
}

}  // namespace quorvane::node
