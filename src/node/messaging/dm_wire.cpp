#include "node/messaging/dm_wire.h"

#include <openssl/rand.h>

#include <array>
#include <climits>

#include "node/bootnet/wire.h"
#include "node/messaging/dm_store.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

Result<json::Json> parseObject(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return v;
}

Result<DMPayload> payloadFrom(const json::Json& v, std::string_view typeName) {
  MessageFields f(v, typeName);
  DMPayload p;
  p.from = f.text("from");
  p.nick = f.text("nick");
  p.message = f.text("message");
  p.id = f.text("id");
  if (!f.ok()) return fail(*f.error());
  if (p.id.size() > kMaxMessageIdLength) return fail("message id longer than {} characters", kMaxMessageIdLength);
  return p;
}

}  // namespace

std::string ackLine(bool success, std::string_view error) {
  json::Record r = json::Record::object();
  r["success"] = success;
  if (!success) r["error"] = std::string(error);
  return jsonLine(r);
}

Result<StreamAck> parseAck(std::string_view text) {
  auto v = parseObject(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("json: cannot unmarshal {} into value of type StreamAck", jsonKind(*v));
  auto s = v->find("success");
  if (s == v->end() || !s->is_boolean()) return fail("ack without a boolean \"success\"");
  StreamAck ack;
  ack.success = s->get<bool>();
  if (auto e = v->find("error"); e != v->end() && e->is_string()) ack.error = e->get<std::string>();
  return ack;
}

std::string newMessageId() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The id only keeps copies apart; a weaker source still does that.
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

json::Record dmPayloadJson(const DMPayload& p) {
  json::Record r = json::Record::object();
  r["from"] = p.from;
  r["nick"] = p.nick;
  r["message"] = p.message;
  if (!p.id.empty()) r["id"] = p.id;
  return r;
}

Result<DMPayload> parseDMPayload(std::string_view text) {
  auto v = parseObject(text);
  if (!v) return fail(v.error());
  return payloadFrom(*v, "DMPayload");
}

json::Record dmRelayEnvelopeJson(const DMRelayEnvelope& e) {
  json::Record r = json::Record::object();
  r["target_peer_id"] = e.target;
  r["from"] = e.payload.from;
  r["nick"] = e.payload.nick;
  r["message"] = e.payload.message;
  if (!e.payload.id.empty()) r["id"] = e.payload.id;
  return r;
}

Result<DMRelayEnvelope> parseDMRelayEnvelope(std::string_view text) {
  auto v = parseObject(text);
  if (!v) return fail(v.error());
  auto p = payloadFrom(*v, "DMRelayEnvelope");
  if (!p) return fail(p.error());
  MessageFields f(*v, "DMRelayEnvelope");
  DMRelayEnvelope e;
  e.target = f.text("target_peer_id");
  if (!f.ok()) return fail(*f.error());
  e.payload = std::move(*p);
  return e;
}

json::Record dmEditPayloadJson(const DMEditPayload& p) {
  json::Record r = json::Record::object();
  r["from"] = p.from;
  r["action"] = p.action;
  r["message_index"] = p.index;
  if (!p.newText.empty()) r["new_text"] = p.newText;
  return r;
}

Result<DMEditPayload> parseDMEditPayload(const json::Json& v) {
  MessageFields f(v, "DMEditPayload");
  DMEditPayload p;
  p.from = f.text("from");
  p.action = f.text("action");
  p.newText = f.text("new_text");
  if (!f.ok()) return fail(*f.error());
  if (v.is_object()) {
    if (auto it = v.find("message_index"); it != v.end() && !it->is_null()) {
      const bool fits = it->is_number_integer() &&
                        (!it->is_number_unsigned() || it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
      if (!fits)
        return fail("json: cannot unmarshal {} into field DMEditPayload.message_index of type int", jsonKind(*it));
      p.index = it->get<std::int64_t>();
    }
  }
  return p;
}

std::string logPeer(std::string_view peerId) {
  if (peerId.size() > 16) return log::sanitize(peerId.substr(0, 16)) + "...";
  return log::sanitize(peerId);
}

}  // namespace quorvane::node
