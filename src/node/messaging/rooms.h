#pragma once
// Chat rooms: the pieces of the room feature that do not need a running node.
//
// A room is the pubsub topic "tovr:" + name plus, on a bootnode, an entry of the room
// registry (members with their addresses, and the creator). Every room message a node
// sees is filed into a per-room history of at most 1000 entries, saved whole to
// publictalk.json after each change. The node side lives in rooms*.cpp; this header
// holds the records, the file formats, the wire formats and the pure decisions, so that
// tests can check them without a network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/messaging/records.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

namespace proto {
inline constexpr const char* kRoomMsg = "/quorvane/roommsg/1.0.0";
inline constexpr const char* kRoomReg = "/quorvane/roomreg/1.0.0";
inline constexpr const char* kRoomBroadcast = "/quorvane/roombroadcast/1.0.0";
}  // namespace proto

/// The pubsub topic of a room. Room names are not validated: any text names a room.
inline std::string roomTopic(std::string_view room) { return "tovr:" + std::string(room); }

/// Entries a room's history keeps; the oldest go first.
inline constexpr std::size_t kRoomHistoryCap = 1000;
/// A second copy of (room, sender, text) within this window is a duplicate.
inline constexpr std::chrono::seconds kRoomDuplicateWindow{10};
/// The duplicate table is swept of expired keys only once it holds more than this many.
inline constexpr std::size_t kRoomSeenSweepAbove = 500;
/// Deadline of one relay copy (sender to bootnode) and of one fan-out copy (bootnode to member).
inline constexpr std::chrono::seconds kRoomRelayTimeout{5};
/// Deadline of the deregistration sent when a room is left.
inline constexpr std::chrono::seconds kRoomLeaveTimeout{5};
/// Deadline of a registry exchange or dial that has no other deadline.
inline constexpr std::chrono::seconds kRoomExchangeTimeout{30};

inline constexpr const char* kNeedNameToJoin = "you must register a domain before joining rooms (use 'register <name>')";
inline constexpr const char* kNeedNameToChat = "you must register a domain before chatting (use 'register <name>')";
inline constexpr const char* kRoomNotFound = "room not found";
inline constexpr const char* kOnlyCreatorDeletes = "only the room creator can delete this room";

/// One entry of the detailed room list, and one `RoomInfo` of a registry "list" answer.
struct RoomWithPeers {
  std::string Room;
  std::int64_t PeerCount = 0;
  std::vector<std::string> PeerIds;
  std::string CreatorId;
};

using RoomHistories = std::unordered_map<std::string, std::vector<RoomMessage>>;
/// Room name -> member peer ID -> the member's registered address texts.
using RoomRegistryMap = std::unordered_map<std::string, std::unordered_map<std::string, std::vector<std::string>>>;
using RoomCreatorMap = std::unordered_map<std::string, std::string>;

// ---- History and the duplicate filter --------------------------------------------------------

/// The duplicate filter's key: room + "|" + from + "|" + text (no nick, no time).
std::string roomMessageKey(std::string_view room, std::string_view from, std::string_view text);

/// Test-and-mark at `now`: true when `key` was marked less than 10 s before `now` (the
/// mark is then left as it is, so a stream of copies does not extend the window).
/// Otherwise marks it and, when the table then holds more than 500 keys, drops every key
/// marked more than 10 s before `now`.
bool markRoomMessageSeen(std::unordered_map<std::string, SysTime>& table, const std::string& key, SysTime now);

/// Appends `entry` and drops the oldest entries beyond 1000.
void appendToHistory(std::vector<RoomMessage>& history, RoomMessage entry);

/// One history entry as stored and as the room routes answer it.
json::Record roomMessageRecord(const RoomMessage& m);
/// One `RoomInfo`: {"room", "peer_count", "peer_ids", "creator_id"}.
json::Record roomInfoRecord(const RoomWithPeers& r);

// ---- publictalk.json ---------------------------------------------------------------------------

/// The file's text: room name -> {"messages": [entries, oldest first]}, two-space indent.
std::string encodePublicTalk(const RoomHistories& talk);
/// Parses the file's text. "null" is an empty map; malformed text or a field of the wrong
/// type is the decoder's error.
Result<RoomHistories> decodePublicTalk(std::string_view text);
/// Writes publictalk.json (mode 0600, atomically) in `dataDir`. Error: "dataDir required"
/// for an empty folder text, else the write error.
Status savePublicTalk(const std::string& dataDir, const RoomHistories& talk);

// ---- rooms.json (bootnodes) ------------------------------------------------------------------

/// {"registry": ..., "creators": ...}, two-space indent.
std::string encodeRoomRegistryFile(const RoomRegistryMap& registry, const RoomCreatorMap& creators);
/// Both maps from the file's text; a missing or null key is an empty map. Malformed text
/// or a value of the wrong type is an error.
Result<std::pair<RoomRegistryMap, RoomCreatorMap>> decodeRoomRegistryFile(std::string_view text);

// ---- Wire formats ----------------------------------------------------------------------------

/// `RoomRegistryRequest` as decoded by the bootnode.
struct RoomRegistryRequest {
  std::string Op;
  std::string Room;
  std::string Peer;
  std::vector<std::string> Addrs;
};
/// Decodes one request value (the text as read, or the read's error).
Result<RoomRegistryRequest> decodeRoomRegistryRequest(const Result<std::string>& text);
/// The request as a client sends it: "addrs" null when `addrs` is empty and `nullAddrs`.
std::string encodeRoomRegistryRequest(std::string_view op, std::string_view room, std::string_view peer,
                                      const std::vector<std::string>& addrs, bool nullAddrs = false);

/// One member entry of a "join" answer.
struct RoomPeerInfo {
  std::string Peer;
  std::vector<std::string> Addrs;
};
/// `RoomRegistryResponse` as the client reads it.
struct RoomRegistryResponse {
  bool Success = false;
  std::vector<RoomPeerInfo> Peers;
  std::vector<RoomWithPeers> Rooms;
  std::string Error;
};
Result<RoomRegistryResponse> decodeRoomRegistryResponse(std::string_view text);
/// A built answer: all four keys, a list without entries as null.
std::string encodeRoomRegistryResponse(bool success, const std::vector<RoomPeerInfo>& peers,
                                       const std::vector<RoomWithPeers>& rooms, std::string_view error);

/// `RoomRelayMessage`: one relayed room message (node -> bootnode -> member).
struct RoomRelayMessage {
  std::string Room;
  std::string From;
  std::string Nick;
  std::string Message;
};
Result<RoomRelayMessage> decodeRoomRelayMessage(const Result<std::string>& text);
/// One compact JSON object and a newline.
std::string encodeRoomRelayMessage(const RoomRelayMessage& m);

/// `Message` as published on a room's topic: {"room", "nick", "text", "from"}.
std::string encodeRoomTopicMessage(const Message& m);
Result<Message> decodeRoomTopicMessage(std::string_view payload);

/// The failure form of the small answers: {"success": false, "error": text} and a newline.
std::string encodeFailureAnswer(std::string_view error);

}  // namespace quorvane::node
