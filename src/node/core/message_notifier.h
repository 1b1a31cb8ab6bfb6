#pragma once
// MessageNotifier: an optional hook through which an embedding user interface can be told
// of incoming events. Nothing installs one by default; every call site calls an operation
// only when a notifier is installed. Implementations must be thread-safe and must not
// block: they are called from stream handlers and call-manager tasks.

#include <string>

namespace quorvane::node {

class MessageNotifier {
 public:
  virtual ~MessageNotifier() = default;
  /// A direct message was stored.
  virtual void OnDirectMessage(const std::string& fromPeer, const std::string& nick, const std::string& text) = 0;
  /// A call started ringing; `callType` is "audio" when the signal names none.
  virtual void OnIncomingCall(const std::string& peerId, const std::string& peerDomain,
                              const std::string& callType) = 0;
  /// A nudge arrived.
  virtual void OnNudge(const std::string& fromPeer, const std::string& fromDomain) = 0;
  /// A room message arrived.
  virtual void OnRoomMessage(const std::string& room, const std::string& fromPeer, const std::string& nick,
                             const std::string& text) = 0;
};

}  // namespace quorvane::node
