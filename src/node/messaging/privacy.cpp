// Privacy settings: the user's two flags and allow-lists, the checks the receiving side of
// messages and calls asks, and the advisory network cache fed by bootnode gossip. The
// receiver's own check is the only one that refuses anything.

#include "node/messaging/privacy.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "node/bootnet/wire.h"
#include "node/core/node.h"
#include "node/messaging/dm_store.h"
#include "node/messaging/dm_wire.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "util/file.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrivacyFile = "privacy_settings.json";
constexpr auto kPushOpen = 5s;
constexpr auto kAckTimeout = 30s;

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

json::Json listJson(const std::optional<std::vector<std::string>>& list) {
  return list ? json::Json(*list) : json::Json(nullptr);
}

// A list field: absent or null gives nullopt; a list of text is returned; else an error.
Result<std::optional<std::vector<std::string>>> optionalList(const json::Json& v, const char* key,
                                                             std::string_view type) {
  if (!v.is_object()) return std::optional<std::vector<std::string>>{};
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  MessageFields f(v, type);
  auto list = f.texts(key);
  if (!f.ok()) return fail(*f.error());
  return std::optional<std::vector<std::string>>(std::move(list));
}

}  // namespace

// ---- Records and the file ------------------------------------------------------------------

json::Record privacySettingsJson(const PrivacySettings& s) {
  json::Record r = json::Record::object();
  r["blockIncomingMessages"] = s.BlockIncomingMessages;
  r["blockIncomingCalls"] = s.BlockIncomingCalls;
  r["allowedMessagePeers"] = s.AllowedMessagePeers;
  r["allowedCallPeers"] = s.AllowedCallPeers;
  return r;
}

Result<PrivacySettings> parsePrivacySettings(const json::Json& v) {
  MessageFields f(v, "PrivacySettings");
  PrivacySettings s;
  s.BlockIncomingMessages = f.flag("blockIncomingMessages");
  s.BlockIncomingCalls = f.flag("blockIncomingCalls");
  s.AllowedMessagePeers = f.texts("allowedMessagePeers");
  s.AllowedCallPeers = f.texts("allowedCallPeers");
  if (!f.ok()) return fail(*f.error());
  return s;
}

json::Record networkPrivacyJson(const NetworkPrivacySettings& s) {
  json::Record r = json::Record::object();
  r["peerId"] = s.PeerId;
  r["blockIncomingMessages"] = s.BlockIncomingMessages;
  r["blockIncomingCalls"] = s.BlockIncomingCalls;
  r["allowedMessagePeers"] = listJson(s.AllowedMessagePeers);
  r["allowedCallPeers"] = listJson(s.AllowedCallPeers);
  return r;
}

Result<NetworkPrivacySettings> parseNetworkPrivacy(const json::Json& v) {
  MessageFields f(v, "NetworkPrivacySettings");
  NetworkPrivacySettings s;
  s.PeerId = f.text("peerId");
  s.BlockIncomingMessages = f.flag("blockIncomingMessages");
  s.BlockIncomingCalls = f.flag("blockIncomingCalls");
  if (!f.ok()) return fail(*f.error());
  auto msgs = optionalList(v, "allowedMessagePeers", "NetworkPrivacySettings");
  if (!msgs) return fail(msgs.error());
  auto calls = optionalList(v, "allowedCallPeers", "NetworkPrivacySettings");
  if (!calls) return fail(calls.error());
  s.AllowedMessagePeers = std::move(*msgs);
  s.AllowedCallPeers = std::move(*calls);
  return s;
}

bool recordAllowsMessagesFrom(const NetworkPrivacySettings& record, std::string_view self) {
  if (!record.BlockIncomingMessages) return true;
  if (!record.AllowedMessagePeers) return false;
  const auto& list = *record.AllowedMessagePeers;
  return std::find(list.begin(), list.end(), self) != list.end();
}

Result<PrivacySettings> loadPrivacySettings(const std::string& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  const auto path = std::filesystem::path(dataDir) / kPrivacyFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return PrivacySettings{};
  auto text = file::read_file(path);
  if (!text) return fail(text.error());
  auto v = json::parse(*text);
  if (!v) return fail(v.error());
  return parsePrivacySettings(*v);
}

Status savePrivacySettings(const std::string& dataDir, const PrivacySettings& settings) {
  if (dataDir.empty()) {
    log::line("[PRIVACY SAVE] ERROR: dataDir is empty, cannot save privacy settings");
    return fail("dataDir required");
  }
  const auto path = std::filesystem::path(dataDir) / kPrivacyFile;
  log::line("[PRIVACY SAVE] Saving privacy settings to: {}", path.string());
  log::line("[PRIVACY SAVE] Settings: BlockMessages={}, BlockCalls={}, AllowedMsgs={}, AllowedCalls={}",
            settings.BlockIncomingMessages, settings.BlockIncomingCalls, settings.AllowedMessagePeers.size(),
            settings.AllowedCallPeers.size());
  if (auto st = file::write_file_atomic(path, json::indented(privacySettingsJson(settings)), 0600); !st) {
    log::line("[PRIVACY SAVE] ERROR: Failed to write file: {}", st.error());
    return st;
  }
  log::line("[PRIVACY SAVE] Successfully saved privacy settings to disk");
  return ok();
}

// ---- The node's own settings ----------------------------------------------------------------

void Node::loadPrivacySettings() {
  auto s = node::loadPrivacySettings(dataDir);
  if (!s) {
    log::line("[PRIVACY] Warning: Failed to load privacy settings: {}", s.error());
    return;
  }
  {
    std::unique_lock lock(privacyMu);
    blockIncomingMessages = s->BlockIncomingMessages;
    blockIncomingCalls = s->BlockIncomingCalls;
    allowedMessagePeers = {s->AllowedMessagePeers.begin(), s->AllowedMessagePeers.end()};
    allowedCallPeers = {s->AllowedCallPeers.begin(), s->AllowedCallPeers.end()};
  }
  if (s->BlockIncomingMessages || s->BlockIncomingCalls)
    log::line("[PRIVACY] Loaded settings - Block DMs: {} (exceptions: {}), Block Calls: {} (exceptions: {})",
              s->BlockIncomingMessages, s->AllowedMessagePeers.size(), s->BlockIncomingCalls,
              s->AllowedCallPeers.size());
}

PrivacySettings Node::GetPrivacySettings() const {
  std::shared_lock lock(privacyMu);
  return PrivacySettings{.BlockIncomingMessages = blockIncomingMessages,
                         .BlockIncomingCalls = blockIncomingCalls,
                         .AllowedMessagePeers = sorted(allowedMessagePeers),
                         .AllowedCallPeers = sorted(allowedCallPeers)};
}

Status Node::savePrivacySettingsToNode() const {
  log::line("[PRIVACY] savePrivacySettingsToNode called, dataDir={}", dataDir);
  // Snapshot and write under one lock, so concurrent changes land in order.
  std::lock_guard save(dmState().privacySaveMu);
  auto st = node::savePrivacySettings(dataDir, GetPrivacySettings());
  if (!st) log::line("[PRIVACY] ERROR saving privacy settings: {}", st.error());
  return st;
}

Status Node::SetPrivacySettings(const PrivacySettings& settings) {
  {
    std::unique_lock lock(privacyMu);
    blockIncomingMessages = settings.BlockIncomingMessages;
    blockIncomingCalls = settings.BlockIncomingCalls;
    allowedMessagePeers = {settings.AllowedMessagePeers.begin(), settings.AllowedMessagePeers.end()};
    allowedCallPeers = {settings.AllowedCallPeers.begin(), settings.AllowedCallPeers.end()};
  }
  log::line("[PRIVACY] Updated settings - Block DMs: {} (exceptions: {}), Block Calls: {} (exceptions: {})",
            settings.BlockIncomingMessages, settings.AllowedMessagePeers.size(), settings.BlockIncomingCalls,
            settings.AllowedCallPeers.size());
  if (auto st = savePrivacySettingsToNode(); !st) return st;
  if (tasks) (void)tasks->spawn("privacy-push", [this](const Context&) { SendPrivacySettingsToBootnodes(); });
  return ok();
}

bool Node::isMessageAllowedFrom(const std::string& peerId) const {
  std::shared_lock lock(privacyMu);
  return !blockIncomingMessages || allowedMessagePeers.contains(peerId);
}

bool Node::isCallAllowedFrom(const std::string& peerId) const {
  std::shared_lock lock(privacyMu);
  return !blockIncomingCalls || allowedCallPeers.contains(peerId);
}

// ---- Push, re-gossip and the cache ----------------------------------------------------------

void Node::SendPrivacySettingsToBootnodes() {
  const PrivacySettings s = GetPrivacySettings();
  auto record = std::make_shared<const NetworkPrivacySettings>(NetworkPrivacySettings{
      .PeerId = PeerID(),
      .BlockIncomingMessages = s.BlockIncomingMessages,
      .BlockIncomingCalls = s.BlockIncomingCalls,
      .AllowedMessagePeers = s.AllowedMessagePeers,
      .AllowedCallPeers = s.AllowedCallPeers,
  });
  log::line("[PRIVACY] Sending privacy settings to {} bootnodes - Block DMs: {}, exceptions: {}",
            BootnodePeerIDs.size(), s.BlockIncomingMessages, s.AllowedMessagePeers.size());
  if (BootnodePeerIDs.empty() || !host || !tasks) {
    log::line("[PRIVACY] WARNING: No bootnode peer IDs configured!");
    return;
  }
  for (const auto& id : BootnodePeerIDs) {
    auto peer = p2p::PeerId::parse(id);
    if (!peer) {
      log::line("[PRIVACY] Failed to decode bootnode peer ID {}: {}", id, peer.error());
      continue;
    }
    (void)tasks->spawn("privacy-push", [this, record, peer = *peer](const Context& tctx) {
      const std::string shown = logPeer(peer.to_base58());
      log::line("[PRIVACY] Connecting to bootnode {}...", shown);
      auto stream = host->new_stream(tctx.with_timeout(kPushOpen), peer, {proto::kPrivacyUpdate});
      if (!stream) {
        log::line("[PRIVACY] Failed to connect to bootnode {}: {}", shown, stream.error());
        return;
      }
      auto io = tctx.with_timeout(kAckTimeout);
      if (auto st = p2p::write_json(io, *stream, networkPrivacyJson(*record)); !st) {
        log::line("[PRIVACY] Failed to send privacy settings to bootnode {}: {}", shown, st.error());
        (void)stream->close();
        return;
      }
      auto ack = p2p::read_json(io, *stream);
      if (!ack) {
        log::line("[PRIVACY] Failed to read ack from bootnode {}: {}", shown, ack.error());
      } else if (ack->is_object() && ack->value("success", false) == true) {
        log::line("[PRIVACY] Successfully sent privacy settings to bootnode {}", shown);
      } else {
        log::line("[PRIVACY] Bootnode {} did not acknowledge privacy update", shown);
      }
      (void)stream->close();
    });
  }
}

std::optional<std::string> Node::handlePrivacyUpdate(p2p::JsonRequest req) {
  if (!isBootnode) return std::nullopt;
  const std::string remote = req.peer.to_base58();
  Result<json::Json> v = req.message ? json::parse(*req.message) : fail(req.message.error());
  Result<NetworkPrivacySettings> rec = v ? parseNetworkPrivacy(*v) : fail(v.error());
  if (!rec) {
    log::line("[PRIVACY UPDATE] Failed to decode settings from {}: {}", logPeer(remote),
              log::sanitize(rec.error().message()));
    return std::nullopt;
  }
  // The settings are the sender's own, whatever the record names.
  rec->PeerId = remote;
  log::line("[PRIVACY UPDATE] Received privacy update from {} - Block DMs: {} (exceptions: {})", logPeer(remote),
            rec->BlockIncomingMessages, rec->AllowedMessagePeers ? rec->AllowedMessagePeers->size() : 0);
  auto shared = std::make_shared<const NetworkPrivacySettings>(std::move(*rec));
  if (tasks) (void)tasks->spawn("privacy-broadcast", [this, shared](const Context&) { broadcastPrivacySettings(shared); });
  json::Json ack = {{"success", true}};
  return jsonLine(ack);
}

void Node::broadcastPrivacySettings(std::shared_ptr<const NetworkPrivacySettings> record) {
  if (!isBootnode || !record) return;
  // Online: the presence set, and every peer connected to this bootnode (a bootnode's
  // presence set holds only what other bootnodes report, so alone it would be empty).
  std::set<std::string> online;
  {
    std::shared_lock lock(onlinePeersMu);
    for (const auto& [id, on] : onlinePeers) online.insert(id);
  }
  if (host) {
    for (const auto& p : host->peers()) online.insert(p.to_base58());
  }
  online.erase(PeerID());
  log::line("[PRIVACY BROADCAST] Broadcasting privacy settings for {} to {} online peers", logPeer(record->PeerId),
            online.size());
  const std::string line = jsonLine(networkPrivacyJson(*record));
  int started = 0;
  for (const auto& id : online) {
    if (id == record->PeerId) continue;
    auto peer = p2p::PeerId::parse(id);
    if (!peer) continue;
    ++started;
    (void)tasks->spawn("privacy-gossip", [this, line, peer = *peer](const Context&) {
      const std::string shown = logPeer(peer.to_base58());
      auto sent = pushLine(*this, peer, proto::kPrivacyGossip, line, kPushOpen);
      if (!sent && sent.error().stage == p2p::SendError::Stage::Open) {
        log::line("[PRIVACY BROADCAST] Failed to connect to {}: {}", shown, sent.error().error);
      } else if (!sent) {
        log::line("[PRIVACY BROADCAST] Failed to send to {}: {}", shown, sent.error().error);
      } else {
        log::line("[PRIVACY BROADCAST] Sent privacy update to {}", shown);
      }
    });
  }
  log::line("[PRIVACY BROADCAST] Initiated broadcast to {} peers", started);
}

std::optional<std::string> Node::handlePrivacyGossip(p2p::JsonRequest req) {
  const std::string remote = req.peer.to_base58();
  if (!isStartupBootnode(*this, remote)) {
    log::line("[PRIVACY GOSSIP] Ignoring privacy gossip from non-bootnode {}", logPeer(remote));
    return std::nullopt;
  }
  Result<json::Json> v = req.message ? json::parse(*req.message) : fail(req.message.error());
  Result<NetworkPrivacySettings> rec = v ? parseNetworkPrivacy(*v) : fail(v.error());
  if (!rec) {
    log::line("[PRIVACY GOSSIP] Failed to decode settings: {}", log::sanitize(rec.error().message()));
    return std::nullopt;
  }
  const std::string key = rec->PeerId;
  const bool blocks = rec->BlockIncomingMessages;
  {
    std::unique_lock lock(networkPrivacyMu);
    networkPrivacyCache[key] = std::make_shared<NetworkPrivacySettings>(std::move(*rec));
  }
  log::line("[PRIVACY GOSSIP] Updated privacy cache for {} - Block DMs: {}", logPeer(key), blocks);
  return std::nullopt;
}

Result<bool> Node::CheckPeerPrivacy(const std::string& peerId) const {
  const std::string self = PeerID();
  std::shared_lock lock(networkPrivacyMu);
  auto it = networkPrivacyCache.find(peerId);
  if (it == networkPrivacyCache.end() || !it->second) return true;
  return recordAllowsMessagesFrom(*it->second, self);
}

std::unordered_map<std::string, std::shared_ptr<NetworkPrivacySettings>> Node::GetAllPeersPrivacy() const {
  std::shared_lock lock(networkPrivacyMu);
  return networkPrivacyCache;
}

}  // namespace quorvane::node
