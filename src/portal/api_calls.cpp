// Call routes: the web app drives the node's call manager through them and hears the
// other side through one server-sent event stream ("/api/call/signals").
//
// Every JSON answer has status 200, also for a failed operation ({"success": false,
// "error": text}). POST routes refuse other methods with 405 "method not allowed"; a body
// that does not decode on initiate, sdp, ice and mute is 400 "bad request".
//
// The event stream registers its listener before its first event, writes each event as
// "data: <compact JSON>\n\n" and ends within about 2 s of its client hanging up (the
// connection is watched, since a silent stream would otherwise never notice), removing
// its listener.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "node/calls/call_manager.h"
#include "node/core/node.h"
#include "portal/web_browser.h"

namespace quorvane::portal {

namespace {

using namespace std::chrono_literals;

// Operations run under a deadline of their own so that every route answers, even when a
// path of the transport hangs.
constexpr auto kCallOperationTimeout = 30s;
// How often a silent event stream looks at its connection.
constexpr auto kHangUpPoll = 250ms;

node::CallManager* callManager(node::Node* n, Response& res) {
  if (n && n->callManager) return n->callManager.get();
  write_error(res, 503, "node not running");
  return nullptr;
}

bool postOnly(const Request& req, Response& res) {
  return allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower);
}

void answer(Response& res, const Status& st) {
  if (st) {
    write_json(res, json::Json{{"success", true}});
  } else {
    write_json_failure(res, st.error().message());
  }
}

// The body as an object whose listed keys hold texts (or are missing); nullopt otherwise.
std::optional<json::Json> textBody(const Request& req, std::initializer_list<const char*> keys) {
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = v->find(k);
    if (it != v->end() && !it->is_null() && !it->is_string()) return std::nullopt;
  }
  return std::move(*v);
}

std::string text(const json::Json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t unixSeconds(node::CallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The server's socket of this request's connection: the one whose local and peer ports
// are the request's. -1 when none is found (a request built without a connection).
int connectionSocket(const Request& req) {
  if (req.local_port <= 0 || req.remote_port <= 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (port(local) == req.local_port && port(peer) == req.remote_port) return fd;
  }
  return -1;
}

// True once the client has closed or reset the connection.
bool hungUp(int fd) {
  pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

std::string frame(const json::Record& event) { return "data: " + json::compact(event) + "\n\n"; }

// {"call": <the call in its own form>, "state": ..., "type": "state"}, "call" only with a
// call. Keys in byte order around a call whose fields keep their record order.
std::string firstEvent(const node::CallManager& m) {
  std::string out = "{";
  if (auto call = m.GetActiveCall()) out += "\"call\":" + json::compact(node::activeCallJson(*call)) + ",";
  out += "\"state\":" + json::quote(m.GetState()) + ",\"type\":\"state\"}";
  return out;
}

// One open event stream: its listener, removed when the stream ends however it ends.
struct SignalStream {
  std::shared_ptr<node::CallManager> manager;
  node::CallListener listener;
  int fd = -1;
  bool first = true;

  ~SignalStream() { manager->RemoveListener(listener); }
};

}  // namespace

void WebBrowser::apiCallState(const Request&, Response& res) {
  auto* m = callManager(node_, res);
  if (!m) return;
  json::Json out;
  out["state"] = m->GetState();
  if (auto call = m->GetActiveCall()) {
    json::Json c;
    c["call_id"] = call->CallID;
    c["peer_id"] = call->PeerID;
    c["peer_domain"] = call->PeerDomain;
    c["is_muted"] = call->IsMuted;
    c["is_initiator"] = call->IsInitiator;
    c["start_time"] = unixSeconds(call->StartTime);
    c["call_type"] = call->CallType;
    out["call"] = std::move(c);
  }
  write_json(res, out);
}

void WebBrowser::apiCallInitiate(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  auto body = textBody(req, {"peer_id", "domain", "call_type"});
  if (!body) return write_error(res, 400, "bad request");
  auto call = m->InitiateCall(Context::background().with_timeout(kCallOperationTimeout), text(*body, "peer_id"),
                              text(*body, "domain"), text(*body, "call_type"));
  if (!call) return write_json_failure(res, call.error().message());
  write_json(res, json::Json{{"success", true}, {"call_id", call->CallID}});
}

void WebBrowser::apiCallAccept(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  answer(res, m->AcceptCall(Context::background().with_timeout(kCallOperationTimeout)));
}

void WebBrowser::apiCallReject(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  // An undecodable body rejects with an empty reason.
  auto body = textBody(req, {"reason"});
  const std::string reason = body ? text(*body, "reason") : std::string();
  answer(res, m->RejectCall(Context::background().with_timeout(kCallOperationTimeout), reason));
}

void WebBrowser::apiCallEnd(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  answer(res, m->EndCall(Context::background().with_timeout(kCallOperationTimeout)));
}

void WebBrowser::apiCallSDP(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  auto body = textBody(req, {"type", "sdp"});
  if (!body) return write_error(res, 400, "bad request");
  answer(res, m->SendSDP(Context::background().with_timeout(kCallOperationTimeout), text(*body, "type"),
                         text(*body, "sdp")));
}

void WebBrowser::apiCallICE(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  auto body = textBody(req, {"candidate"});
  if (!body) return write_error(res, 400, "bad request");
  answer(res, m->SendICECandidate(Context::background().with_timeout(kCallOperationTimeout),
                                  text(*body, "candidate")));
}

void WebBrowser::apiCallMute(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  auto v = json::parse(req.body);
  if (!v || !v->is_object()) return write_error(res, 400, "bad request");
  bool muted = false;
  if (auto it = v->find("muted"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return write_error(res, 400, "bad request");
    muted = it->get<bool>();
  }
  m->SetMuted(muted);
  answer(res, ok());
}

void WebBrowser::apiCallActive(const Request& req, Response& res) {
  auto* m = callManager(node_, res);
  if (!m || !postOnly(req, res)) return;
  m->SetCallActive();
  answer(res, ok());
}

void WebBrowser::apiCallSignals(const Request& req, Response& res) {
  if (!callManager(node_, res)) return;
  // The web app is same-origin with the portal: no Access-Control-Allow-Origin.
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  auto stream = std::make_shared<SignalStream>();
  stream->manager = node_->callManager;
  stream->listener = stream->manager->AddListener();
  stream->fd = connectionSocket(req);
  res.set_chunked_content_provider("text/event-stream", [stream](size_t, httplib::DataSink& sink) {
    auto gone = [&] { return stream->fd >= 0 ? hungUp(stream->fd) : !sink.is_writable(); };
    if (stream->first) {
      stream->first = false;
      const std::string f = "data: " + firstEvent(*stream->manager) + "\n\n";
      return sink.write(f.data(), f.size());
    }
    while (true) {
      if (auto s = stream->listener->take(kHangUpPoll)) {
        const std::string f = frame(node::callSignalJson(*s));
        return sink.write(f.data(), f.size());
      }
      if (stream->listener->closed() || gone()) return false;
    }
  });
}

}  // namespace quorvane::portal
