#pragma once
// Wire forms shared by the direct-message and privacy protocols: protocol IDs, the ack
// every delivery is answered with, message ids and the payload decoders.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

namespace proto {
inline constexpr const char* kDM = "/quorvane/dm/1.0.0";
inline constexpr const char* kRelay = "/quorvane/relay/1.0.0";
inline constexpr const char* kDMEdit = "/quorvane/dm-edit/1.0.0";
inline constexpr const char* kRelayDMEdit = "/quorvane/relay-dm-edit/1.0.0";
inline constexpr const char* kPrivacyUpdate = "/quorvane/privacy-update/1.0.0";
inline constexpr const char* kPrivacyGossip = "/quorvane/privacy-gossip/1.0.0";
}  // namespace proto

/// `StreamAck`: {"success": true} or {"success": false, "error": text}.
struct StreamAck {
  bool success = false;
  std::string error;
};
/// The ack as one JSON line (newline included).
std::string ackLine(bool success, std::string_view error = {});
/// Reads an ack; a value that is not an object with a boolean "success" is an error.
Result<StreamAck> parseAck(std::string_view text);

/// A fresh random UUID (version 4) in its 36-character text form.
std::string newMessageId();

/// `DMPayload`, also the payload forwarded by a relay.
struct DMPayload {
  std::string from;
  std::string nick;
  std::string message;
  std::string id;  // empty: none
};
json::Record dmPayloadJson(const DMPayload& p);
/// Decodes a payload: the text must be a JSON object whose known keys have their types,
/// and an "id" at most 64 characters long.
Result<DMPayload> parseDMPayload(std::string_view text);

/// `DMRelayEnvelope`: the payload plus its "target_peer_id".
struct DMRelayEnvelope {
  std::string target;
  DMPayload payload;
};
json::Record dmRelayEnvelopeJson(const DMRelayEnvelope& e);
Result<DMRelayEnvelope> parseDMRelayEnvelope(std::string_view text);

/// `DMEditPayload`. "new_text" is written only when not empty.
struct DMEditPayload {
  std::string from;
  std::string action;
  std::int64_t index = 0;
  std::string newText;
};
json::Record dmEditPayloadJson(const DMEditPayload& p);
/// "message_index" must be an integer that fits 64 bits.
Result<DMEditPayload> parseDMEditPayload(const json::Json& v);

/// A peer ID as log lines show it: 16 characters and "..." when longer, else whole.
std::string logPeer(std::string_view peerId);

}  // namespace quorvane::node
