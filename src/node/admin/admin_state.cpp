#include <filesystem>

#include "chain/peer_manager.h"
#include "node/base/system_settings.h"
#include "node/core/node.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

std::optional<json::Json> readJsonFile(const std::string& dataDir, const char* name) {
  auto text = file::read_file(std::filesystem::path(dataDir) / name);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

void Node::loadPageVisibilityFromDisk() {
  std::unordered_map<std::string, bool> loaded;
  if (auto v = readJsonFile(dataDir, "page_visibility.json"); v && v->is_object()) {
    for (const auto& [page, shown] : v->items()) {
      if (!shown.is_boolean()) {
        loaded.clear();
        break;
      }
      loaded[page] = shown.get<bool>();
    }
  }
  std::unique_lock lock(pageVisibilityMu);
  pageVisibility = std::move(loaded);
}

void Node::loadSubAdminsFromDisk() {
  std::unordered_map<std::string, bool> loaded;
  if (auto v = readJsonFile(dataDir, "sub_admins.json"); v && v->is_array()) {
    for (const auto& id : *v) {
      if (!id.is_string()) {
        loaded.clear();
        break;
      }
      loaded[id.get<std::string>()] = true;
    }
  }
  std::unique_lock lock(subAdminsMu);
  subAdmins = std::move(loaded);
}

void Node::loadBootnodeAliasesFromDisk() {
  std::unordered_map<std::string, std::string> loaded;
  if (auto v = readJsonFile(dataDir, "bootnode_aliases.json"); v && v->is_object()) {
    for (const auto& [id, alias] : v->items()) {
      if (!alias.is_string()) {
        loaded.clear();
        break;
      }
      loaded[id] = alias.get<std::string>();
    }
  }
  std::unique_lock lock(bootnodeAliasesMu);
  bootnodeAliases = std::move(loaded);
}

std::unordered_map<std::string, bool> Node::GetPageVisibility() const {
  std::shared_lock lock(pageVisibilityMu);
  return pageVisibility;
}

std::vector<std::string> Node::GetSubAdmins() const {
  std::shared_lock lock(subAdminsMu);
  std::vector<std::string> out;
  for (const auto& [id, on] : subAdmins) out.push_back(id);
  return out;
}

std::unordered_map<std::string, std::string> Node::GetBootnodeAliases() const {
  std::shared_lock lock(bootnodeAliasesMu);
  return bootnodeAliases;
}

bool Node::IsSubAdmin(std::string_view peerId) const {
  std::shared_lock lock(subAdminsMu);
  return subAdmins.contains(std::string(peerId));
}

bool Node::IsAdminOrSubAdmin(std::string_view peerId) const {
  if (settings && !settings->adminPeerID.empty() && peerId == settings->adminPeerID) return true;
  return IsSubAdmin(peerId);
}

bool Node::IsPeerBanned(std::string_view peerId) const {
  if (!peerManager) return false;
  auto status = peerManager->CheckPeerStatus(ctx.with_timeout(std::chrono::seconds(5)), std::string(peerId));
  if (!status) {
    log::line("[ADMIN] Warning: Failed to check peer blacklist status: {}", status.error());
    return false;
  }
  return *status == 1;
}

}  // namespace quorvane::node
