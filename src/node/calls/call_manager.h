#pragma once
// CallManager: the node's side of at most one voice or video call. The node only carries
// signals (the request and its answers, session descriptions, ICE candidates) between
// the two web apps; media never pass through it.
//
// Contract:
// - Every operation and handler is thread-safe. The call lock is taken before the
//   listener lock, never the reverse, and no signal is sent while the call lock is held.
// - Operations that send hand their signal to the `send` port (the node's direct-or-relay
//   transport in the program, a fake in tests) with the caller's context and return its
//   error; only `InitiateCall` takes its call back when the send fails.
// - Incoming signals count only for the current call: a signal other than a request acts
//   and reaches the listeners only when its "call_id" is the current call's and its "from"
//   is the call's peer; a repeated request for the current call (the race may deliver a
//   signal twice) and a "call_accepted" for an active call are ignored. Anything else is
//   logged and dropped.
// - Listener queues hold 50 signals; a full queue misses signals without error and stays
//   registered.
// - The clock is the `now` port, so tests can age a call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

class Node;

namespace proto {
inline constexpr const char* kCall = "/quorvane/call/1.0.0";
inline constexpr const char* kCallRelay = "/quorvane/callrelay/1.0.0";
}  // namespace proto

namespace call_state {
inline constexpr std::string_view kIdle = "idle";  // reported only, never stored
inline constexpr std::string_view kCalling = "calling";
inline constexpr std::string_view kRinging = "ringing";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kActive = "active";
}  // namespace call_state

using CallClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds callCallingTimeout{30};
inline constexpr std::chrono::seconds callRingingTimeout{45};
inline constexpr std::chrono::seconds callConnectingTimeout{60};
inline constexpr std::chrono::seconds kCallCleanupPeriod{5};
/// The deadline of a "call_busy" or "call_rejected" sent back from a stream handler.
inline constexpr std::chrono::seconds kCallAnswerTimeout{5};

struct ActiveCall {
  std::string CallID;
  std::string PeerID;
  std::string PeerDomain;
  std::string State;
  bool IsMuted = false;
  CallClock::time_point StartTime;
  bool IsInitiator = false;
  std::string CallType;
};

struct CallSignal {
  std::string Type;
  std::string From{};
  std::string FromDomain{};
  std::string To{};
  std::string CallID;
  std::string SDP{};
  std::string Candidate{};
  std::string Reason{};
  std::string CallType{};
  std::int64_t Timestamp = 0;
};

/// The call's own JSON form: all eight keys, "start_time" as RFC 3339 text.
json::Record activeCallJson(const ActiveCall& call);
/// The signal's JSON form; "sdp", "candidate", "reason" and "call_type" left out when empty.
json::Record callSignalJson(const CallSignal& signal);
/// Reads one signal object. Missing keys are empty; a key of the wrong type, or a value
/// that is not an object, is an error.
Result<CallSignal> decodeCallSignal(std::string_view text);

/// The call ID: the first 8 characters of both peer IDs and the Unix time in nanoseconds.
std::string makeCallId(std::string_view caller, std::string_view callee, CallClock::time_point now);

/// Logs "[CALL] ICE candidate <direction>: <kind>" for a candidate object's text; logs
/// nothing when it is not an object with a text "candidate".
void logICECandidate(std::string_view direction, std::string_view candidate);
/// The kind named in the line above, or nullopt when nothing would be logged.
std::optional<std::string> iceCandidateKind(std::string_view candidate);

/// One event stream's queue: bounded, lossy on put, closed when unregistered.
class SignalQueue {
 public:
  static constexpr std::size_t kCapacity = 50;
  /// Puts without waiting; false when full or closed.
  bool offer(const CallSignal& s);
  /// The next signal, or nullopt after `timeout` or once closed and drained.
  std::optional<CallSignal> take(std::chrono::milliseconds timeout);
  void close();
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallSignal> items_;
  bool closed_ = false;
};
using CallListener = std::shared_ptr<SignalQueue>;

/// What the manager needs from its node.
struct CallPorts {
  std::function<std::string()> selfId;
  /// The node's own domain without ".tovr" (empty when it has none).
  std::function<std::string(const Context&)> selfDomain;
  /// Carries a signal to the peer (`sendSignal`).
  std::function<Status(const Context&, const std::string& peerId, const CallSignal&)> send;
  std::function<CallClock::time_point()> now = [] { return CallClock::now(); };
};

class CallManager {
 public:
  explicit CallManager(CallPorts ports);
  CallManager(const CallManager&) = delete;
  CallManager& operator=(const CallManager&) = delete;

  Result<ActiveCall> InitiateCall(const Context& ctx, const std::string& peerId, const std::string& domain,
                                  const std::string& callType);
  Status AcceptCall(const Context& ctx);
  Status RejectCall(const Context& ctx, const std::string& reason);
  Status EndCall(const Context& ctx);
  Status SendSDP(const Context& ctx, const std::string& sdpType, const std::string& sdp);
  Status SendICECandidate(const Context& ctx, const std::string& candidate);
  void SetCallActive();
  void SetMuted(bool muted);

  [[nodiscard]] std::optional<ActiveCall> GetActiveCall() const;
  [[nodiscard]] std::string GetState() const;
  [[nodiscard]] bool hasActiveCall() const { return GetActiveCall().has_value(); }

  CallListener AddListener();
  void RemoveListener(const CallListener& listener);
  [[nodiscard]] std::size_t listenerCount() const;

  /// Handlers of incoming signals (already past the sender and privacy checks of the
  /// stream handler).
  void handleIncomingCall(const CallSignal& s);
  void handleCallAccepted(const CallSignal& s);
  void handleCallRejected(const CallSignal& s);
  void handleCallEnd(const CallSignal& s);
  void handleBusy(const CallSignal& s);
  void handleSDPOffer(const CallSignal& s);
  void handleSDPAnswer(const CallSignal& s);
  void handleICECandidate(const CallSignal& s);

  void broadcastSignal(const CallSignal& s);
  Status sendSignal(const Context& ctx, const std::string& peerId, const CallSignal& s);

  /// One tick of the clean-up: ends a call set up for longer than its state allows.
  void cleanupStaleCalls();
  /// Runs `cleanupStaleCalls` every 5 s until `ctx` closes.
  void staleCallCleanupLoop(const Context& ctx);

 private:
  // True when `s` belongs to the current call (its ID and its peer); logs the drop otherwise.
  bool forCurrentCall(const CallSignal& s) const;
  // Clears the call when `s` belongs to it, then tells the listeners.
  void endFromPeer(const CallSignal& s);
  std::int64_t unixNow() const;

  CallPorts ports_;
  mutable std::shared_mutex callMu_;
  std::optional<ActiveCall> call_;
  mutable std::shared_mutex listenersMu_;
  std::vector<CallListener> listeners_;
};

/// The node's call manager, its signals carried by the node's transport; starts the
/// clean-up task on the node's task group when there is one.
std::shared_ptr<CallManager> NewCallManager(Node& node);

}  // namespace quorvane::node
