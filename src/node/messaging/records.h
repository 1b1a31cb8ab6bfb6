#pragma once
// Records of the messaging features that the node holds in its shared maps and queue.
//
// The node core only stores, counts and hands these on; the messaging features fill and
// read them. Field order matches the JSON field order of each record.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::p2p {
class Topic;
class Subscription;
}  // namespace quorvane::p2p

namespace quorvane::node {

using SysTime = std::chrono::system_clock::time_point;

/// One room message as it travels on a room topic and on the console queue.
struct Message {
  std::string Room;
  std::string Nick;
  std::string Text;
  std::string From;
};

/// One entry of a room's history.
struct RoomMessage {
  std::string Room;
  std::string From;
  std::string Nick;
  std::string Message;
  SysTime Timestamp{};
};

/// The value stored per room in publictalk.json.
struct RoomData {
  std::vector<RoomMessage> Messages;
};

/// One stored direct message of a conversation.
struct DMMessage {
  std::string From;
  std::string Nick;
  std::string Message;
  SysTime Timestamp{};
  bool Edited = false;
  bool Deleted = false;
};

/// A conversation waiting for acceptance, as the web app lists it.
struct PendingDM {
  std::string PeerID;
  std::string Domain;
  std::vector<DMMessage> Messages;
};

/// The unread summary of one conversation.
struct DMNotification {
  std::string PeerID;
  std::string Domain;
  std::vector<DMMessage> Messages;
  int UnreadCount = 0;
  bool IsPending = false;
};

/// One received nudge waiting for the web app.
struct NudgeEvent {
  std::string FromPeer;
  std::string FromDomain;
  SysTime Timestamp{};
};

/// The user's privacy choices (privacy_settings.json).
struct PrivacySettings {
  bool BlockIncomingMessages = false;
  bool BlockIncomingCalls = false;
  std::vector<std::string> AllowedMessagePeers{};
  std::vector<std::string> AllowedCallPeers{};
};

/// Another peer's privacy choices as gossiped through the bootnodes. A list the record
/// carried as null (or not at all) is empty here and shown as null again.
struct NetworkPrivacySettings {
  std::string PeerId;
  bool BlockIncomingMessages = false;
  bool BlockIncomingCalls = false;
  std::optional<std::vector<std::string>> AllowedMessagePeers;
  std::optional<std::vector<std::string>> AllowedCallPeers;
};

/// A joined room: its topic, its subscription and the operation that stops its reader.
struct Room {
  std::shared_ptr<p2p::Topic> topic;
  std::shared_ptr<p2p::Subscription> sub;
  std::function<void()> cancel;
};

}  // namespace quorvane::node
