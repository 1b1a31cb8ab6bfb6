#include "node/calls/call_manager.h"

#include <algorithm>

#include "p2p/ids/peer_id.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

using namespace std::chrono_literals;

// An age rounded to whole seconds, written as "45s", "1m5s", "1h0m3s".
std::string ageText(CallClock::duration age) {
  auto s = std::chrono::round<std::chrono::seconds>(age).count();
  if (s < 0) s = 0;
  const auto h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

std::optional<CallClock::duration> stateLimit(std::string_view state) {
  if (state == call_state::kCalling) return callCallingTimeout;
  if (state == call_state::kRinging) return callRingingTimeout;
  if (state == call_state::kConnecting) return callConnectingTimeout;
  return std::nullopt;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

json::Record activeCallJson(const ActiveCall& c) {
  json::Record r;
  r["call_id"] = c.CallID;
  r["peer_id"] = c.PeerID;
  r["peer_domain"] = c.PeerDomain;
  r["state"] = c.State;
  r["is_muted"] = c.IsMuted;
  r["start_time"] = json::format_time(c.StartTime);
  r["is_initiator"] = c.IsInitiator;
  r["call_type"] = c.CallType;
  return r;
}

json::Record callSignalJson(const CallSignal& s) {
  json::Record r;
  r["type"] = s.Type;
  r["from"] = s.From;
  r["from_domain"] = s.FromDomain;
  r["to"] = s.To;
  r["call_id"] = s.CallID;
  if (!s.SDP.empty()) r["sdp"] = s.SDP;
  if (!s.Candidate.empty()) r["candidate"] = s.Candidate;
  if (!s.Reason.empty()) r["reason"] = s.Reason;
  if (!s.CallType.empty()) r["call_type"] = s.CallType;
  r["timestamp"] = s.Timestamp;
  return r;
}

Result<CallSignal> decodeCallSignal(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("signal is not a JSON object");
  CallSignal s;
  std::optional<std::string> bad;
  auto str = [&](const char* key, std::string& out) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return;
    if (!it->is_string()) {
      if (!bad) bad = key;
      return;
    }
    out = it->get<std::string>();
  };
  str("type", s.Type);
  str("from", s.From);
  str("from_domain", s.FromDomain);
  str("to", s.To);
  str("call_id", s.CallID);
  str("sdp", s.SDP);
  str("candidate", s.Candidate);
  str("reason", s.Reason);
  str("call_type", s.CallType);
  if (auto it = v->find("timestamp"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
      if (!bad) bad = "timestamp";
    } else {
      s.Timestamp = it->get<std::int64_t>();
    }
  }
  if (bad) return fail("signal field \"{}\" has the wrong type", *bad);
  return s;
}

std::string makeCallId(std::string_view caller, std::string_view callee, CallClock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("{}-{}-{}", caller.substr(0, 8), callee.substr(0, 8), ns);
}

std::optional<std::string> iceCandidateKind(std::string_view candidate) {
  auto v = json::parse(candidate);
  if (!v || !v->is_object()) return std::nullopt;
  std::string inner;
  if (auto it = v->find("candidate"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    inner = it->get<std::string>();
  }
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"typ host", "host (local)"},
      {"typ srflx", "srflx (STUN)"},
      {"typ relay", "relay (TURN)"},
      {"typ prflx", "prflx (peer-reflexive)"},
  };
  for (const auto& [needle, kind] : kKinds)
    if (inner.find(needle) != std::string::npos) return std::string(kind);
  return "unknown";
}

void logICECandidate(std::string_view direction, std::string_view candidate) {
  if (auto kind = iceCandidateKind(candidate)) log::line("[CALL] ICE candidate {}: {}", direction, *kind);
}

// ---- Listener queues -------------------------------------------------------------------

bool SignalQueue::offer(const CallSignal& s) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(s);
  }
  cv_.notify_one();
  return true;
}

std::optional<CallSignal> SignalQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  CallSignal s = std::move(items_.front());
  items_.pop_front();
  return s;
}

void SignalQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool SignalQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Manager ---------------------------------------------------------------------------

CallManager::CallManager(CallPorts ports) : ports_(std::move(ports)) {}

std::int64_t CallManager::unixNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(ports_.now().time_since_epoch()).count();
}

Status CallManager::sendSignal(const Context& ctx, const std::string& peerId, const CallSignal& s) {
  if (!ports_.send) return fail("call signalling is not available");
  return ports_.send(ctx, peerId, s);
}

Result<ActiveCall> CallManager::InitiateCall(const Context& ctx, const std::string& peerId, const std::string& domain,
                                             const std::string& callType) {
  // The call ID takes 8 characters of the peer ID: a text that is no peer ID never makes a call.
  if (auto p = p2p::PeerId::parse(peerId); !p) return fail(p.error().wrap("invalid peer ID"));
  const std::string self = ports_.selfId();
  ActiveCall call;
  {
    std::unique_lock lock(callMu_);
    if (call_) return fail("already in a call");
    const auto now = ports_.now();
    call = ActiveCall{.CallID = makeCallId(self, peerId, now),
                      .PeerID = peerId,
                      .PeerDomain = domain,
                      .State = std::string(call_state::kCalling),
                      .StartTime = now,
                      .IsInitiator = true,
                      .CallType = callType.empty() ? "audio" : callType};
    call_ = call;
  }
  CallSignal req{.Type = "call_request",
                 .From = self,
                 .FromDomain = ports_.selfDomain ? ports_.selfDomain(ctx) : "",
                 .To = peerId,
                 .CallID = call.CallID,
                 .CallType = call.CallType,
                 .Timestamp = unixNow()};
  if (auto st = sendSignal(ctx, peerId, req); !st) {
    std::unique_lock lock(callMu_);
    if (call_ && call_->CallID == call.CallID) call_.reset();
    return fail(st.error().wrap("failed to send call request"));
  }
  log::line("[CALL] Initiating {} call to {} (domain: {})", call.CallType, log::short_id(peerId), domain);
  return call;
}

Status CallManager::AcceptCall(const Context& ctx) {
  CallSignal s;
  {
    std::unique_lock lock(callMu_);
    if (!call_ || call_->State != call_state::kRinging) return fail("no incoming call to accept");
    call_->State = std::string(call_state::kConnecting);
    s = CallSignal{.Type = "call_accepted", .From = ports_.selfId(), .To = call_->PeerID, .CallID = call_->CallID,
                   .Timestamp = unixNow()};
  }
  s.FromDomain = ports_.selfDomain ? ports_.selfDomain(ctx) : "";
  return sendSignal(ctx, s.To, s);
}

Status CallManager::RejectCall(const Context& ctx, const std::string& reason) {
  CallSignal s;
  {
    std::unique_lock lock(callMu_);
    if (!call_ || call_->State != call_state::kRinging) return fail("no incoming call to reject");
    s = CallSignal{.Type = "call_rejected", .From = ports_.selfId(), .To = call_->PeerID, .CallID = call_->CallID,
                   .Reason = reason, .Timestamp = unixNow()};
    call_.reset();
    broadcastSignal(CallSignal{.Type = "call_end", .CallID = s.CallID, .Timestamp = s.Timestamp});
  }
  return sendSignal(ctx, s.To, s);
}

Status CallManager::EndCall(const Context& ctx) {
  CallSignal s;
  {
    std::unique_lock lock(callMu_);
    if (!call_) return ok();
    s = CallSignal{.Type = "call_end", .From = ports_.selfId(), .To = call_->PeerID, .CallID = call_->CallID,
                   .Timestamp = unixNow()};
    call_.reset();
  }
  return sendSignal(ctx, s.To, s);
}

Status CallManager::SendSDP(const Context& ctx, const std::string& sdpType, const std::string& sdp) {
  CallSignal s;
  {
    std::shared_lock lock(callMu_);
    if (!call_) return fail("no active call");
    s = CallSignal{.Type = sdpType == "answer" ? "sdp_answer" : "sdp_offer", .From = ports_.selfId(),
                   .To = call_->PeerID, .CallID = call_->CallID, .SDP = sdp, .Timestamp = unixNow()};
  }
  return sendSignal(ctx, s.To, s);
}

Status CallManager::SendICECandidate(const Context& ctx, const std::string& candidate) {
  CallSignal s;
  {
    std::shared_lock lock(callMu_);
    if (!call_) return fail("no active call");
    s = CallSignal{.Type = "ice_candidate", .From = ports_.selfId(), .To = call_->PeerID, .CallID = call_->CallID,
                   .Candidate = candidate, .Timestamp = unixNow()};
  }
  logICECandidate("outgoing", candidate);
  return sendSignal(ctx, s.To, s);
}

void CallManager::SetCallActive() {
  std::unique_lock lock(callMu_);
  if (!call_) return;
  call_->State = std::string(call_state::kActive);
  call_->StartTime = ports_.now();
  log::line("[CALL] Call active with {} - WebRTC connected", log::short_id(call_->PeerID));
}

void CallManager::SetMuted(bool muted) {
  std::unique_lock lock(callMu_);
  if (call_) call_->IsMuted = muted;
}

std::optional<ActiveCall> CallManager::GetActiveCall() const {
  std::shared_lock lock(callMu_);
  return call_;
}

std::string CallManager::GetState() const {
  std::shared_lock lock(callMu_);
  return call_ ? call_->State : std::string(call_state::kIdle);
}

CallListener CallManager::AddListener() {
  auto q = std::make_shared<SignalQueue>();
  std::unique_lock lock(listenersMu_);
  listeners_.push_back(q);
  return q;
}

void CallManager::RemoveListener(const CallListener& listener) {
  {
    std::unique_lock lock(listenersMu_);
    std::erase(listeners_, listener);
  }
  if (listener) listener->close();
}

std::size_t CallManager::listenerCount() const {
  std::shared_lock lock(listenersMu_);
  return listeners_.size();
}

void CallManager::broadcastSignal(const CallSignal& s) {
  std::shared_lock lock(listenersMu_);
  for (const auto& q : listeners_) (void)q->offer(s);
}

bool CallManager::forCurrentCall(const CallSignal& s) const {
  {
    std::shared_lock lock(callMu_);
    if (call_ && call_->CallID == s.CallID && call_->PeerID == s.From) return true;
  }
  log::line("[CALL] Dropped {} for call {} from {}: not the current call", log::sanitize(s.Type),
            log::sanitize(s.CallID), log::short_id(log::sanitize(s.From)));
  return false;
}

void CallManager::handleIncomingCall(const CallSignal& s) {
  std::string existingDomain, existingState;
  CallClock::duration age{};
  {
    std::unique_lock lock(callMu_);
    if (!call_) {
      call_ = ActiveCall{.CallID = s.CallID,
                         .PeerID = s.From,
                         .PeerDomain = s.FromDomain,
                         .State = std::string(call_state::kRinging),
                         .StartTime = ports_.now(),
                         .IsInitiator = false,
                         .CallType = s.CallType.empty() ? "audio" : s.CallType};
      log::line("[CALL] Incoming {} call from {} (domain: {})", log::sanitize(call_->CallType),
                log::short_id(log::sanitize(s.From)), log::sanitize(s.FromDomain));
      broadcastSignal(s);
      return;
    }
    // The same request again (both paths of the race delivered it): answering busy would
    // end the caller's call, ringing twice would show it twice.
    if (call_->CallID == s.CallID && call_->PeerID == s.From) {
      log::line("[CALL] Ignoring repeated call request {}", log::sanitize(s.CallID));
      return;
    }
    existingDomain = call_->PeerDomain;
    existingState = call_->State;
    age = ports_.now() - call_->StartTime;
  }
  log::line("[CALL] Rejecting call from {} - busy (existing call with {}, state: {}, age: {})",
            log::sanitize(s.FromDomain), log::sanitize(existingDomain), existingState, ageText(age));
  CallSignal busy{.Type = "call_busy", .From = ports_.selfId(), .To = s.From, .CallID = s.CallID,
                  .Timestamp = unixNow()};
  (void)sendSignal(Context::background().with_timeout(kCallAnswerTimeout), s.From, busy);
}

void CallManager::handleCallAccepted(const CallSignal& s) {
  {
    std::unique_lock lock(callMu_);
    if (!call_ || call_->CallID != s.CallID || call_->PeerID != s.From) {
      lock.unlock();
      (void)forCurrentCall(s);
      return;
    }
    // A second copy arriving after the media connected must not turn the call back.
    if (call_->State == call_state::kActive) {
      log::line("[CALL] Ignoring call_accepted for active call {}", log::sanitize(s.CallID));
      return;
    }
    call_->State = std::string(call_state::kConnecting);
    call_->StartTime = ports_.now();
  }
  broadcastSignal(s);
}

void CallManager::endFromPeer(const CallSignal& s) {
  {
    std::unique_lock lock(callMu_);
    if (!call_ || call_->CallID != s.CallID || call_->PeerID != s.From) {
      lock.unlock();
      (void)forCurrentCall(s);
      return;
    }
    call_.reset();
  }
  broadcastSignal(s);
}

void CallManager::handleCallRejected(const CallSignal& s) { endFromPeer(s); }
void CallManager::handleCallEnd(const CallSignal& s) { endFromPeer(s); }
void CallManager::handleBusy(const CallSignal& s) { endFromPeer(s); }

void CallManager::handleSDPOffer(const CallSignal& s) {
  if (!forCurrentCall(s)) return;
  log::line("[CALL] SDP offer received from {}", log::short_id(s.From));
  broadcastSignal(s);
}

void CallManager::handleSDPAnswer(const CallSignal& s) {
  if (!forCurrentCall(s)) return;
  log::line("[CALL] SDP answer received from {}", log::short_id(s.From));
  broadcastSignal(s);
}

void CallManager::handleICECandidate(const CallSignal& s) {
  if (!forCurrentCall(s)) return;
  logICECandidate("incoming", s.Candidate);
  broadcastSignal(s);
}

void CallManager::cleanupStaleCalls() {
  std::unique_lock lock(callMu_);
  if (!call_) return;
  auto limit = stateLimit(call_->State);
  if (!limit) return;
  const auto age = ports_.now() - call_->StartTime;
  if (age <= *limit) return;
  log::line("[CALL] Cleaning up stale call (state: {}, age: {}) with {}", call_->State, ageText(age),
            log::sanitize(call_->PeerDomain));
  const std::string id = call_->CallID;
  call_.reset();
  broadcastSignal(CallSignal{.Type = "call_end", .CallID = id, .Reason = "timeout", .Timestamp = unixNow()});
}

void CallManager::staleCallCleanupLoop(const Context& ctx) {
  while (ctx.sleep_for(kCallCleanupPeriod)) cleanupStaleCalls();
}

}  // namespace quorvane::node
