// The user interface's stores: profile.json, settings.json and notification_settings.json.
// The node does not interpret them; it keeps whatever JSON the web app sends. Each read
// takes the file afresh; each save replaces it atomically (serialised per file), so a
// reader never sees half a store and a failed save leaves the old one in place.

#include <filesystem>

#include "node/core/node.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

// The file's JSON value, `fallback` when the file does not exist. JSON null stays null.
Result<json::Json> readStore(const std::string& dataDir, const char* name, json::Json fallback) {
  auto path = std::filesystem::path(dataDir) / name;
  if (!file::exists(path)) return fallback;
  auto text = file::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object() && !doc->is_null()) return fail("{}: not a JSON object", name);
  return *doc;
}

Status saveStore(const std::string& dataDir, const char* name, const json::Json& value) {
  auto st = file::write_file_atomic(std::filesystem::path(dataDir) / name, json::indented(value), 0644);
  if (!st) log::line("[STORE] Failed to save {}: {}", name, st.error());
  return st;
}

}  // namespace

Result<json::Json> Node::GetProfile(const Context&) const {
  return readStore(dataDir, "profile.json", json::Json::object());
}

Status Node::SaveProfile(const Context&, const json::Json& profile) {
  return saveStore(dataDir, "profile.json", profile);
}

Result<json::Json> Node::GetSettings(const Context&) const {
  return readStore(dataDir, "settings.json", json::Json{{"privatePeersEnabled", false}});
}

Status Node::SaveSettings(const Context&, const json::Json& settings) {
  return saveStore(dataDir, "settings.json", settings);
}

Result<json::Json> Node::GetNotificationSettings(const Context&) const {
  return readStore(dataDir, "notification_settings.json",
                   json::Json{{"dm", "20.mp3"}, {"tokenTransfer", "20.mp3"}, {"privatePeerJoining", "20.mp3"}});
}

Status Node::SaveNotificationSettings(const Context&, const json::Json& settings) {
  return saveStore(dataDir, "notification_settings.json", settings);
}

}  // namespace quorvane::node
