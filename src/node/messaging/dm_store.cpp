#include "node/messaging/dm_store.h"

#include <filesystem>

#include "node/messaging/loaders.h"
#include "util/file.h"

namespace quorvane::node {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kStoreMode = 0600;
constexpr const char* kAcceptedFile = "accepted_peers.json";
constexpr const char* kLastSeenFile = "dm_last_seen.json";

fs::path conversationPath(const std::string& dataDir, const std::string& peerId) {
  return fs::path(dataDir) / "dm" / (peerId + ".json");
}

// The file's text, or nullopt-like empty result when it does not exist.
Result<std::optional<std::string>> readIfPresent(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("stat {}: {}", p.string(), ec.message());
    return std::optional<std::string>{};
  }
  auto text = file::read_file(p);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Status writeStore(const fs::path& p, const std::string& text) { return file::write_file_atomic(p, text, kStoreMode); }

std::string seenKey(const std::string& sender, const std::string& id) { return sender + '\n' + id; }

}  // namespace

json::Record dmMessageJson(const DMMessage& m) {
  json::Record r = json::Record::object();
  r["from"] = m.From;
  r["nick"] = m.Nick;
  r["message"] = m.Message;
  r["timestamp"] = json::format_time(m.Timestamp);
  if (m.Edited) r["edited"] = true;
  if (m.Deleted) r["deleted"] = true;
  return r;
}

json::Record dmMessagesJson(const std::vector<DMMessage>& list) {
  json::Record arr = json::Record::array();
  for (const auto& m : list) arr.push_back(dmMessageJson(m));
  return arr;
}

Result<DMMessage> dmMessageFrom(const json::Json& v) {
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type DMMessage", v.type_name());
  DMMessage m;
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return ok();
    if (!it->is_string()) return fail("json: cannot unmarshal {} into field DMMessage.{} of type string", it->type_name(), key);
    out = it->get<std::string>();
    return ok();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return ok();
    if (!it->is_boolean()) return fail("json: cannot unmarshal {} into field DMMessage.{} of type bool", it->type_name(), key);
    out = it->get<bool>();
    return ok();
  };
  for (auto st : {text("from", m.From), text("nick", m.Nick), text("message", m.Message), flag("edited", m.Edited),
                  flag("deleted", m.Deleted)}) {
    if (!st) return fail(st.error());
  }
  std::string ts;
  if (auto st = text("timestamp", ts); !st) return fail(st.error());
  if (!ts.empty()) {
    auto t = json::parse_time(ts);
    if (!t) return fail(t.error());
    m.Timestamp = *t;
  }
  return m;
}

Status saveDMs(const std::string& dataDir, const std::string& peerId, const std::vector<DMMessage>& list) {
  if (dataDir.empty()) return fail("dataDir required");
  return writeStore(conversationPath(dataDir, peerId), json::indented(dmMessagesJson(list)));
}

Result<std::vector<DMMessage>> loadDMs(const std::string& dataDir, const std::string& peerId) {
  if (dataDir.empty()) return fail("dataDir required");
  auto text = readIfPresent(conversationPath(dataDir, peerId));
  if (!text) return fail(text.error());
  std::vector<DMMessage> out;
  if (!*text) return out;
  auto doc = json::parse(**text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail("json: cannot unmarshal {} into a list of messages", doc->type_name());
  for (const auto& e : *doc) {
    auto m = dmMessageFrom(e);
    if (!m) return fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::unordered_map<std::string, std::vector<DMMessage>>> loadAllDMs(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  std::unordered_map<std::string, std::vector<DMMessage>> out;
  const fs::path dir = fs::path(dataDir) / "dm";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail("open {}: {}", dir.string(), ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code dirEc;
    if (it->is_directory(dirEc)) continue;
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const std::string peer = name.substr(0, name.size() - 5);
    if (auto list = loadDMs(dataDir, peer)) out[peer] = std::move(*list);
  }
  return out;
}

Status deleteDMs(const std::string& dataDir, const std::string& peerId) {
  if (dataDir.empty()) return fail("dataDir required");
  std::error_code ec;
  const auto p = conversationPath(dataDir, peerId);
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("remove {}: {}", p.string(), ec.message());
  return ok();
}

Result<std::set<std::string>> loadAcceptedPeers(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  auto text = readIfPresent(fs::path(dataDir) / kAcceptedFile);
  if (!text) return fail(text.error());
  std::set<std::string> out;
  if (!*text) return out;
  auto doc = json::parse(**text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_array()) return fail("json: cannot unmarshal {} into a list of peer IDs", doc->type_name());
  for (const auto& e : *doc) {
    if (!e.is_string()) return fail("json: cannot unmarshal {} into value of type string", e.type_name());
    out.insert(e.get<std::string>());
  }
  return out;
}

Status saveAcceptedPeers(const std::string& dataDir, const std::set<std::string>& peers) {
  if (dataDir.empty()) return fail("dataDir required");
  json::Json arr = json::Json::array();
  for (const auto& p : peers) arr.push_back(p);
  return writeStore(fs::path(dataDir) / kAcceptedFile, json::indented(arr));
}

Result<std::map<std::string, std::int64_t>> loadLastSeenCounts(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  auto text = readIfPresent(fs::path(dataDir) / kLastSeenFile);
  if (!text) return fail(text.error());
  std::map<std::string, std::int64_t> out;
  if (!*text) return out;
  auto doc = json::parse(**text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail("json: cannot unmarshal {} into an object of counts", doc->type_name());
  for (const auto& [k, v] : doc->items()) {
    if (!v.is_number_integer()) return fail("json: cannot unmarshal {} into value of type int", v.type_name());
    out[k] = v.get<std::int64_t>();
  }
  return out;
}

Status saveLastSeenCounts(const std::string& dataDir, const std::map<std::string, std::int64_t>& counts) {
  if (dataDir.empty()) return fail("dataDir required");
  json::Json obj = json::Json::object();
  for (const auto& [k, v] : counts) obj[k] = v;
  return writeStore(fs::path(dataDir) / kLastSeenFile, json::indented(obj));
}

// ---- DMState ------------------------------------------------------------------------------

std::shared_ptr<DMState::Conversation> DMState::conversation(const std::string& peerId) {
  std::lock_guard lock(mu_);
  auto& slot = conversations_[peerId];
  if (!slot) slot = std::make_shared<Conversation>();
  return slot;
}

std::uint64_t DMState::changed(const std::string& peerId) {
  auto c = conversation(peerId);
  std::lock_guard lock(mu_);
  return ++c->changes;
}

Status DMState::settle(const std::string& peerId, std::uint64_t ticket, const std::function<Snapshot()>& snapshot,
                       const std::function<Status(const Snapshot&)>& write) {
  auto c = conversation(peerId);
  std::lock_guard save(c->saveMu);
  if (c->written >= ticket) return ok();
  // Every change up to `upTo` is in the copy taken next: changes are counted while the
  // changer still holds the conversation lock that `snapshot` takes.
  std::uint64_t upTo = 0;
  {
    std::lock_guard lock(mu_);
    upTo = c->changes;
  }
  if (auto st = write(snapshot()); !st) return st;
  c->written = std::max(c->written, upTo);
  return ok();
}

DMState::Claim DMState::claim(const std::string& sender, const std::string& id, std::chrono::milliseconds wait) {
  const auto key = seenKey(sender, id);
  std::unique_lock lock(seenMu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastPrune_ > std::chrono::seconds(30)) {
    lastPrune_ = now;
    std::erase_if(seen_, [&](const auto& kv) { return kv.second.stored && now - kv.second.at > kSeenIdLifetime; });
  }
  const auto until = now + wait;
  for (;;) {
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      seen_[key] = Seen{false, std::chrono::steady_clock::now()};
      return Claim::Mine;
    }
    if (it->second.stored) return Claim::Stored;
    if (seenCv_.wait_until(lock, until) == std::cv_status::timeout) {
      auto again = seen_.find(key);
      if (again == seen_.end()) continue;
      return again->second.stored ? Claim::Stored : Claim::Busy;
    }
  }
}

void DMState::release(const std::string& sender, const std::string& id, bool stored) {
  {
    std::lock_guard lock(seenMu_);
    const auto key = seenKey(sender, id);
    if (stored) {
      seen_[key] = Seen{true, std::chrono::steady_clock::now()};
    } else {
      seen_.erase(key);
    }
  }
  seenCv_.notify_all();
}

}  // namespace quorvane::node
