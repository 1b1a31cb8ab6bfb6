#include "node/bootnet/wire.h"

#include <algorithm>

#include "node/core/node.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "p2p/stream.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

std::expected<void, p2p::SendError> pushLine(const Node& n, const p2p::PeerId& target, std::string_view protocol,
                                             std::string_view line, std::chrono::milliseconds timeout) {
  if (!n.host) return std::unexpected(p2p::SendError{p2p::SendError::Stage::Open, Error("host not available")});
  // The receiver answers nothing: the end of the stream it closes once the value is
  // dealt with is the acknowledgement. Nobody waits on a push, so its thread sleeps.
  p2p::RequestOptions options;
  options.latency_sensitive = false;
  auto sent = n.host->request(n.ctx.with_timeout(timeout), target, {std::string(protocol)}, line, options);
  if (sent || (sent.error().stage == p2p::SendError::Stage::Read && sent.error().error.message() == "EOF")) return {};
  return std::unexpected(std::move(sent.error()));
}

std::vector<p2p::PeerId> pushTargets(const Node& n, std::string_view except, bool skipBootnodes) {
  std::vector<p2p::PeerId> out;
  for (auto& peer : n.host->peers()) {
    const std::string& id = peer.to_base58();
    if (id == except || (skipBootnodes && n.IsBootnodePeer(id))) continue;
    out.push_back(std::move(peer));
  }
  return out;
}

bool queuePush(const Node& n, const p2p::PeerId& target, const char* protocol,
               std::shared_ptr<const std::string> line, PushKind kind, PushDone done) {
  TaskGroup* group = n.pushTasks ? n.pushTasks.get() : n.tasks.get();
  if (!group) return false;
  const std::string lane = fmt::format("push {} {}", target.to_base58(), protocol);
  auto replace = kind == PushKind::Snapshot ? TaskGroup::Replace::Pending : TaskGroup::Replace::None;
  return group->spawn_serial(lane, protocol, [&n, target, protocol, line = std::move(line), done = std::move(done)](const Context&) {
    auto sent = pushLine(n, target, protocol, *line, kPushTimeout);
    if (done) done(target, sent);
  }, replace);
}

std::size_t pushToAll(const Node& n, const std::vector<p2p::PeerId>& targets, const char* protocol, std::string line,
                      PushKind kind, std::function<void(const p2p::PeerId&)> onSent) {
  auto shared = std::make_shared<const std::string>(std::move(line));
  PushDone done;
  if (onSent) {
    done = [onSent = std::move(onSent)](const p2p::PeerId& target, const std::expected<void, p2p::SendError>& sent) {
      if (sent) onSent(target);
    };
  }
  for (const auto& target : targets) (void)queuePush(n, target, protocol, shared, kind, done);
  return targets.size();
}

std::string jsonLine(const json::Json& value) { return json::write(value, {.trailing_newline = true}); }
std::string jsonLine(const json::Record& value) { return json::write(value, {.trailing_newline = true}); }

Result<json::Json> readMessage(p2p::Stream& stream) {
  auto ctx = Context::background().with_timeout(kDefaultExchangeTimeout);
  return p2p::read_json(ctx, stream);
}

bool spawn(const Node& n, std::string_view name, std::function<void()> fn) {
  if (!n.tasks) return false;
  return n.tasks->spawn(name, [fn = std::move(fn)](const Context&) { fn(); });
}

bool isStartupBootnode(const Node& n, std::string_view peerId) {
  return std::find(n.BootnodePeerIDs.begin(), n.BootnodePeerIDs.end(), peerId) != n.BootnodePeerIDs.end();
}

bool acceptPushSender(const Node& n, p2p::Stream& stream, std::string_view tag) {
  const std::string sender = stream.remote_peer().to_base58();
  if (isStartupBootnode(n, sender)) return true;
  if (!tag.empty()) log::line("{} REJECTED - sender {} is not a bootnode", tag, log::short_id_dots(sender));
  (void)stream.close();
  return false;
}

Result<json::Json> readMessage(const p2p::JsonRequest& request) {
  if (!request.message) return std::unexpected(request.message.error());
  return json::parse(*request.message);
}

bool acceptPushSender(const Node& n, const p2p::JsonRequest& request, std::string_view tag) {
  const std::string sender = request.peer.to_base58();
  if (isStartupBootnode(n, sender)) return true;
  if (!tag.empty()) log::line("{} REJECTED - sender {} is not a bootnode", tag, log::short_id_dots(sender));
  return false;
}

KeyedMutex::Guard applyInOrder(Node& n, const p2p::JsonRequest& request) {
  return n.pushApplyLocks.lock(request.peer.to_base58() + " " + request.protocol);
}

bool privatePeersOn(const Node& n) {
  auto settings = n.GetPrivatePeersSettings(n.ctx);
  if (!settings || !settings->is_object()) return false;
  auto it = settings->find("enabled");
  return it != settings->end() && it->is_boolean() && it->get<bool>();
}

std::string bracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// ---- MessageFields ---------------------------------------------------------------------

std::string_view jsonKind(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null: return "null";
    case json::Json::value_t::boolean: return "bool";
    case json::Json::value_t::string: return "string";
    case json::Json::value_t::array: return "array";
    case json::Json::value_t::object: return "object";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float: return "number";
    default: return "value";
  }
}

MessageFields::MessageFields(const json::Json& value, std::string_view typeName) : value_(value), type_(typeName) {
  if (!value_.is_object() && !value_.is_null()) {
    error_ = Error(fmt::format("json: cannot unmarshal {} into value of type {}", jsonKind(value_), type_));
  }
}

const json::Json* MessageFields::field(std::string_view key) {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

void MessageFields::mismatch(std::string_view key, const json::Json& got, std::string_view want) {
  if (error_) return;
  error_ = Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", jsonKind(got), type_, key, want));
}

std::string MessageFields::text(std::string_view key) {
  const auto* f = field(key);
  if (!f) return {};
  if (!f->is_string()) {
    mismatch(key, *f, "string");
    return {};
  }
  return f->get<std::string>();
}

bool MessageFields::flag(std::string_view key) {
  const auto* f = field(key);
  if (!f) return false;
  if (!f->is_boolean()) {
    mismatch(key, *f, "bool");
    return false;
  }
  return f->get<bool>();
}

std::vector<std::string> MessageFields::texts(std::string_view key) {
  std::vector<std::string> out;
  const auto* f = field(key);
  if (!f) return out;
  if (!f->is_array()) {
    mismatch(key, *f, "list of string");
    return out;
  }
  for (const auto& e : *f) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      mismatch(key, e, "string");
      return {};
    }
  }
  return out;
}

namespace {
template <typename T, typename Check, typename Get>
std::map<std::string, T> readMap(const json::Json* f, Check check, Get get, const std::function<void(const json::Json&)>& bad,
                                 const std::function<void(const json::Json&)>& badValue) {
  std::map<std::string, T> out;
  if (!f) return out;
  if (!f->is_object()) {
    bad(*f);
    return out;
  }
  for (auto it = f->begin(); it != f->end(); ++it) {
    if (it->is_null()) {
      out[it.key()] = T{};
    } else if (check(*it)) {
      out[it.key()] = get(*it);
    } else {
      badValue(*it);
      return {};
    }
  }
  return out;
}
}  // namespace

std::map<std::string, bool> MessageFields::flags(std::string_view key) {
  return readMap<bool>(
      field(key), [](const json::Json& v) { return v.is_boolean(); }, [](const json::Json& v) { return v.get<bool>(); },
      [&](const json::Json& v) { mismatch(key, v, "map of bool"); },
      [&](const json::Json& v) { mismatch(key, v, "bool"); });
}

std::map<std::string, std::string> MessageFields::textMap(std::string_view key) {
  return readMap<std::string>(
      field(key), [](const json::Json& v) { return v.is_string(); },
      [](const json::Json& v) { return v.get<std::string>(); },
      [&](const json::Json& v) { mismatch(key, v, "map of string"); },
      [&](const json::Json& v) { mismatch(key, v, "string"); });
}

std::map<std::string, std::int64_t> MessageFields::intMap(std::string_view key) {
  return readMap<std::int64_t>(
      field(key),
      [](const json::Json& v) {
        return v.is_number_integer() &&
               (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
      },
      [](const json::Json& v) { return v.get<std::int64_t>(); },
      [&](const json::Json& v) { mismatch(key, v, "map of int"); },
      [&](const json::Json& v) { mismatch(key, v, "int"); });
}

std::vector<json::Json> MessageFields::objects(std::string_view key) {
  std::vector<json::Json> out;
  const auto* f = field(key);
  if (!f) return out;
  if (!f->is_array()) {
    mismatch(key, *f, "array");
    return out;
  }
  for (const auto& e : *f) {
    if (e.is_null()) {
      out.emplace_back(json::Json::object());
    } else if (e.is_object()) {
      out.push_back(e);
    } else {
      mismatch(key, e, "object");
      return {};
    }
  }
  return out;
}

}  // namespace quorvane::node
