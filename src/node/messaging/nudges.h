#pragma once
// Wire forms of nudges and the bound of the receiver's queue.

#include <cstddef>
#include <string>
#include <string_view>

#include "node/messaging/records.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

namespace proto {
inline constexpr const char* kNudge = "/quorvane/nudge/1.0.0";
inline constexpr const char* kNudgeRelay = "/quorvane/nudge-relay/1.0.0";
}  // namespace proto

/// Nudges kept until the web app polls; beyond it the oldest is dropped.
inline constexpr std::size_t kMaxPendingNudges = 256;

/// `NudgePayload`.
struct NudgePayload {
  std::string fromPeer;
  std::string fromDomain;
};
/// `NudgeRelayEnvelope`.
struct NudgeRelayEnvelope {
  std::string target;
  NudgePayload nudge;
};

json::Record nudgePayloadJson(const NudgePayload& p);
json::Record nudgeRelayEnvelopeJson(const NudgeRelayEnvelope& e);
Result<NudgePayload> parseNudgePayload(std::string_view text);
Result<NudgeRelayEnvelope> parseNudgeRelayEnvelope(std::string_view text);

/// {"from_peer", "from_domain", "timestamp" (RFC 3339)}.
json::Record nudgeEventJson(const NudgeEvent& e);

}  // namespace quorvane::node
