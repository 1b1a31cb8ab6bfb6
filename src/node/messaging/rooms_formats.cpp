// Room records on disk and on the wire, and the pure decisions of the history and the
// duplicate filter. Decoders read a value the way a typed decoder fills a record: absent
// or null fields are zero values, fields of another type are errors, unknown fields are
// ignored.

#include <algorithm>
#include <filesystem>
#include <map>

#include "node/bootnet/wire.h"
#include "node/messaging/rooms.h"
#include "util/file.h"

namespace quorvane::node {

namespace {

constexpr const char* kPublicTalkFile = "publictalk.json";

// Parses a value read off a stream. A text that cannot even start a value is reported
// the way peers word it ("invalid character 'h' looking for beginning of value").
Result<json::Json> parseValue(const Result<std::string>& text) {
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (value) return value;
  auto first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && std::string_view("{[\"-0123456789tfn").find((*text)[first]) == std::string_view::npos) {
    return fail("invalid character '{}' looking for beginning of value", (*text)[first]);
  }
  return value;
}

template <typename Map>
std::vector<std::string> sortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

json::Record nullWhenEmpty(json::Record list) { return list.empty() ? json::Record(nullptr) : std::move(list); }

Error typeError(std::string_view got, std::string_view field, std::string_view want) {
  return Error(fmt::format("json: cannot unmarshal {} into {} of type {}", got, field, want));
}

}  // namespace

// ---- History and the duplicate filter --------------------------------------------------------

std::string roomMessageKey(std::string_view room, std::string_view from, std::string_view text) {
  std::string key;
  key.reserve(room.size() + from.size() + text.size() + 2);
  key.append(room).append("|").append(from).append("|").append(text);
  return key;
}

bool markRoomMessageSeen(std::unordered_map<std::string, SysTime>& table, const std::string& key, SysTime now) {
  if (auto it = table.find(key); it != table.end() && now - it->second < kRoomDuplicateWindow) return true;
  table[key] = now;
  if (table.size() > kRoomSeenSweepAbove) {
    std::erase_if(table, [&](const auto& entry) { return now - entry.second > kRoomDuplicateWindow; });
  }
  return false;
}

void appendToHistory(std::vector<RoomMessage>& history, RoomMessage entry) {
  history.push_back(std::move(entry));
  if (history.size() > kRoomHistoryCap) {
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - kRoomHistoryCap));
  }
}

json::Record roomMessageRecord(const RoomMessage& m) {
  json::Record e;
  e["room"] = m.Room;
  e["from"] = m.From;
  e["nick"] = m.Nick;
  e["message"] = m.Message;
  e["timestamp"] = json::format_time(m.Timestamp);
  return e;
}

json::Record roomInfoRecord(const RoomWithPeers& r) {
  json::Record e;
  e["room"] = r.Room;
  e["peer_count"] = r.PeerCount;
  e["peer_ids"] = r.PeerIds;
  e["creator_id"] = r.CreatorId;
  return e;
}

// ---- publictalk.json ---------------------------------------------------------------------------

std::string encodePublicTalk(const RoomHistories& talk) {
  json::Record out = json::Record::object();
  for (const auto& room : sortedKeys(talk)) {
    json::Record messages = json::Record::array();
    for (const auto& m : talk.at(room)) messages.push_back(roomMessageRecord(m));
    json::Record data;
    data["messages"] = std::move(messages);
    out[room] = std::move(data);
  }
  return json::indented(out);
}

Result<RoomHistories> decodePublicTalk(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  RoomHistories out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail(typeError(jsonKind(*doc), "value", "map[string]RoomData"));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    MessageFields data(it.value(), "RoomData");
    auto entries = data.objects("messages");
    if (!data.ok()) return fail(*data.error());
    auto& list = out[it.key()];
    for (const auto& e : entries) {
      MessageFields f(e, "RoomMessage");
      RoomMessage m;
      m.Room = f.text("room");
      m.From = f.text("from");
      m.Nick = f.text("nick");
      m.Message = f.text("message");
      std::string stamp = f.text("timestamp");
      if (!f.ok()) return fail(*f.error());
      if (!stamp.empty()) {
        auto t = json::parse_time(stamp);
        if (!t) return std::unexpected(t.error());
        m.Timestamp = *t;
      }
      list.push_back(std::move(m));
    }
  }
  return out;
}

Status savePublicTalk(const std::string& dataDir, const RoomHistories& talk) {
  if (dataDir.empty()) return fail("dataDir required");
  return file::write_file_atomic(std::filesystem::path(dataDir) / kPublicTalkFile, encodePublicTalk(talk), 0600);
}

// ---- rooms.json ------------------------------------------------------------------------------

std::string encodeRoomRegistryFile(const RoomRegistryMap& registry, const RoomCreatorMap& creators) {
  json::Record reg = json::Record::object();
  for (const auto& room : sortedKeys(registry)) {
    json::Record members = json::Record::object();
    const auto& byPeer = registry.at(room);
    for (const auto& peer : sortedKeys(byPeer)) members[peer] = byPeer.at(peer);
    reg[room] = std::move(members);
  }
  json::Record cre = json::Record::object();
  for (const auto& room : sortedKeys(creators)) cre[room] = creators.at(room);
  json::Record out;
  out["registry"] = std::move(reg);
  out["creators"] = std::move(cre);
  return json::indented(out);
}

Result<std::pair<RoomRegistryMap, RoomCreatorMap>> decodeRoomRegistryFile(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  MessageFields f(*doc, "RoomRegistryFile");
  auto creators = f.textMap("creators");
  if (!f.ok()) return fail(*f.error());
  RoomRegistryMap registry;
  if (doc->is_object()) {
    if (auto it = doc->find("registry"); it != doc->end() && !it->is_null()) {
      if (!it->is_object()) return fail(typeError(jsonKind(*it), "field RoomRegistryFile.registry", "map"));
      for (auto room = it->begin(); room != it->end(); ++room) {
        auto& entry = registry[room.key()];
        if (room->is_null()) continue;
        if (!room->is_object()) return fail(typeError(jsonKind(*room), "field RoomRegistryFile.registry", "map"));
        for (auto peer = room->begin(); peer != room->end(); ++peer) {
          const json::Json wrapped = {{"addrs", peer.value()}};  // MessageFields keeps a reference
          MessageFields addrs(wrapped, "RoomRegistryFile");
          entry[peer.key()] = addrs.texts("addrs");
          if (!addrs.ok()) return fail(*addrs.error());
        }
      }
    }
  }
  return std::pair{std::move(registry), RoomCreatorMap(creators.begin(), creators.end())};
}

// ---- Wire formats ----------------------------------------------------------------------------

Result<RoomRegistryRequest> decodeRoomRegistryRequest(const Result<std::string>& text) {
  auto value = parseValue(text);
  if (!value) return std::unexpected(value.error());
  MessageFields f(*value, "RoomRegistryRequest");
  RoomRegistryRequest r;
  r.Op = f.text("op");
  r.Room = f.text("room");
  r.Peer = f.text("peer");
  r.Addrs = f.texts("addrs");
  if (!f.ok()) return fail(*f.error());
  return r;
}

std::string encodeRoomRegistryRequest(std::string_view op, std::string_view room, std::string_view peer,
                                      const std::vector<std::string>& addrs, bool nullAddrs) {
  json::Record r;
  r["op"] = std::string(op);
  r["room"] = std::string(room);
  r["peer"] = std::string(peer);
  r["addrs"] = nullAddrs && addrs.empty() ? json::Record(nullptr) : json::Record(addrs);
  return jsonLine(r);
}

Result<RoomRegistryResponse> decodeRoomRegistryResponse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  MessageFields f(*value, "RoomRegistryResponse");
  RoomRegistryResponse r;
  r.Success = f.flag("success");
  auto peers = f.objects("peers");
  auto rooms = f.objects("rooms");
  r.Error = f.text("error");
  if (!f.ok()) return fail(*f.error());
  for (const auto& p : peers) {
    MessageFields pf(p, "PeerInfo");
    RoomPeerInfo info{pf.text("peer"), pf.texts("addrs")};
    if (!pf.ok()) return fail(*pf.error());
    r.Peers.push_back(std::move(info));
  }
  for (const auto& e : rooms) {
    MessageFields rf(e, "RoomInfo");
    RoomWithPeers info;
    info.Room = rf.text("room");
    info.PeerIds = rf.texts("peer_ids");
    info.CreatorId = rf.text("creator_id");
    if (!rf.ok()) return fail(*rf.error());
    if (auto it = e.find("peer_count"); it != e.end() && !it->is_null()) {
      if (!it->is_number_integer()) return fail(typeError(jsonKind(*it), "field RoomInfo.peer_count", "int"));
      info.PeerCount = it->get<std::int64_t>();
    }
    r.Rooms.push_back(std::move(info));
  }
  return r;
}

std::string encodeRoomRegistryResponse(bool success, const std::vector<RoomPeerInfo>& peers,
                                       const std::vector<RoomWithPeers>& rooms, std::string_view error) {
  json::Record peerList = json::Record::array();
  for (const auto& p : peers) {
    json::Record e;
    e["peer"] = p.Peer;
    e["addrs"] = p.Addrs;
    peerList.push_back(std::move(e));
  }
  json::Record roomList = json::Record::array();
  for (const auto& r : rooms) roomList.push_back(roomInfoRecord(r));
  json::Record out;
  out["success"] = success;
  out["peers"] = nullWhenEmpty(std::move(peerList));
  out["rooms"] = nullWhenEmpty(std::move(roomList));
  out["error"] = std::string(error);
  return jsonLine(out);
}

Result<RoomRelayMessage> decodeRoomRelayMessage(const Result<std::string>& text) {
  auto value = parseValue(text);
  if (!value) return std::unexpected(value.error());
  MessageFields f(*value, "RoomRelayMessage");
  RoomRelayMessage m;
  m.Room = f.text("room");
  m.From = f.text("from");
  m.Nick = f.text("nick");
  m.Message = f.text("message");
  if (!f.ok()) return fail(*f.error());
  return m;
}

std::string encodeRoomRelayMessage(const RoomRelayMessage& m) {
  json::Record r;
  r["room"] = m.Room;
  r["from"] = m.From;
  r["nick"] = m.Nick;
  r["message"] = m.Message;
  return jsonLine(r);
}

std::string encodeRoomTopicMessage(const Message& m) {
  json::Record r;
  r["room"] = m.Room;
  r["nick"] = m.Nick;
  r["text"] = m.Text;
  r["from"] = m.From;
  return json::compact(r);
}

Result<Message> decodeRoomTopicMessage(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value) return std::unexpected(value.error());
  MessageFields f(*value, "Message");
  Message m;
  m.Room = f.text("room");
  m.Nick = f.text("nick");
  m.Text = f.text("text");
  m.From = f.text("from");
  if (!f.ok()) return fail(*f.error());
  return m;
}

std::string encodeFailureAnswer(std::string_view error) {
  json::Record r;
  r["success"] = false;
  r["error"] = std::string(error);
  return jsonLine(r);
}

}  // namespace quorvane::node
