#include "node/web/http_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "node/core/node.h"
#include "node/web/site_files.h"
#include "p2p/host.h"
#include "p2p/ids/encoding.h"
#include "p2p/json_stream.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace web {

namespace {

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ProxyRequest> parseRequestHead(std::string_view head) {
  auto nl = head.find('\n');
  const std::string_view first = trim(head.substr(0, nl));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (true) {
    const auto sp = first.find(' ', i);
    words.push_back(first.substr(i, sp == std::string_view::npos ? std::string_view::npos : sp - i));
    if (sp == std::string_view::npos) break;
    i = sp + 1;
  }
  if (words.size() != 3) return std::nullopt;
  ProxyRequest req{std::string(words[0]), std::string(words[1]), {}};
  std::size_t pos = nl == std::string_view::npos ? head.size() : nl + 1;
  while (pos < head.size()) {
    nl = head.find('\n', pos);
    const std::string_view raw = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos + 1);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    if (raw == "\r\n" || raw == "\n") break;
    const std::string_view line = trim(raw);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    req.headers[std::string(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
  }
  return req;
}

ProxyTarget proxyTarget(const ProxyRequest& req) {
  ProxyTarget t;
  constexpr std::string_view kScheme = "http://";
  if (std::string_view(req.target).starts_with(kScheme)) {
    const std::string rest = req.target.substr(kScheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || slash == 0) {
      t.host = rest;
      t.path = "/";
    } else {
      t.host = rest.substr(0, slash);
      t.path = rest.substr(slash);
    }
  } else {
    auto h = req.headers.find("Host");
    t.host = h == req.headers.end() ? "" : h->second;
    t.path = req.target;
  }
  return t;
}

std::string sitePathOf(std::string_view path) {
  const auto q = path.find_first_of("?#");
  const std::string_view raw = path.substr(0, q);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::string(raw);
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::string(raw);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string errorResponse(int status, std::string_view reason, std::string_view message) {
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html>\n<head><title>{0} {1}</title></head>\n<body>\n<h1>{0} {1}</h1>\n<p>{2}</p>\n</body>\n"
      "</html>",
      status, reason, htmlEscape(message));
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason, page.size(), page);
}

bool isSafePeerHeader(std::string_view name, std::string_view value) {
  const auto bad = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; };
  if (name.empty() || bad(name) || bad(value) || name.find(':') != name.npos) return false;
  return !iequals(name, "Content-Length") && !iequals(name, "Connection") && !iequals(name, "Transfer-Encoding");
}

std::string formatResponse(const json::Json& answer) {
  const auto sc = answer.find("status_code");
  const int status = sc != answer.end() && sc->is_number_integer() ? sc->get<int>() : 0;
  // The body is read in place and decoded once: a large answer is held as its JSON, its
  // decoded bytes and the answer written, no more.
  const auto b = answer.find("body");
  std::string_view body = b != answer.end() && b->is_string() ? std::string_view(b->get_ref<const std::string&>())
                                                               : std::string_view();
  std::string decoded;
  const auto f = answer.find("is_base64");
  if (f != answer.end() && f->is_boolean() && f->get<bool>()) {
    auto bytes = base64Decode(body);
    if (!bytes)
      return errorResponse(500, "Internal Server Error",
                           fmt::format("Failed to decode base64 content: {}", bytes.error().message()));
    decoded = std::move(*bytes);
    body = decoded;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
  const auto h = answer.find("headers");
  if (h != answer.end() && h->is_object()) {
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string() || !isSafePeerHeader(name, value.get_ref<const std::string&>())) continue;
      out += fmt::format("{}: {}\r\n", name, value.get_ref<const std::string&>());
    }
  }
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
  out.reserve(out.size() + body.size());
  out += body;
  return out;
}

}  // namespace web

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kForwardTimeout = 10s;
constexpr auto kAnswerTimeout = 30s;
constexpr auto kHeadTimeout = 30s;
constexpr auto kAcceptPoll = 500ms;

// Reads the request head within the deadline and the size limits; std::nullopt when the
// client is too slow, too long-winded or gone.
std::optional<std::string> readHead(const Context& ctx, int fd) {
  const auto deadline = Clock::now() + kHeadTimeout;
  std::string head;
  std::size_t lineStart = 0;
  bool firstLine = true;
  char buf[4096];
  while (true) {
    // Done at the blank line ending the head.
    for (auto nl = head.find('\n', lineStart); nl != std::string::npos; nl = head.find('\n', lineStart)) {
      const std::string_view line(head.data() + lineStart, nl - lineStart + 1);
      if (line.size() > web::kMaxHeadLine || nl >= web::kMaxHead) return std::nullopt;
      lineStart = nl + 1;
      if (!firstLine && (line == "\r\n" || line == "\n")) return head.substr(0, lineStart);
      firstLine = false;
    }
    if (head.size() - lineStart > web::kMaxHeadLine || head.size() > web::kMaxHead) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || ctx.done()) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // The head ends with the connection: what came is all there is (a request line
      // without headers still counts).
      if (firstLine) return std::nullopt;
      return head;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away or stalled past the send time-out
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

json::Record siteRequest(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers) {
  json::Record r;
  r["method"] = method;
  r["path"] = path;
  r["headers"] = headers;
  return r;
}

// Writes `request` on an open stream and reads one `httpResponse` object back.
Result<json::Json> exchange(const Context& node, p2p::Stream& stream, const json::Record& request,
                            std::string_view writeFailure, std::string_view readFailure) {
  const Context answerCtx = node.with_timeout(kAnswerTimeout);
  if (auto st = p2p::write_json(answerCtx, stream, request); !st) {
    stream.reset();
    return fail(st.error().wrap(writeFailure));
  }
  auto text = p2p::read_json_text(answerCtx, stream, web::kMaxSiteAnswer);
  Result<json::Json> answer = text ? web::parseAnswer(*text) : fail(text.error());
  if (!answer) {
    stream.reset();
    return fail(answer.error().wrap(readFailure));
  }
  (void)stream.close();
  return answer;
}

}  // namespace

Status HTTPProxy::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("failed to start proxy: {}", std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port <= 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0) {
    const std::string cause = port <= 0 || port > 65535 ? "invalid port" : std::strerror(errno);
    ::close(fd);
    return fail("failed to start proxy: listen tcp 127.0.0.1:{}: {}", port, cause);
  }
  log::line("[PROXY] HTTP proxy listening on http://127.0.0.1:{}", port);
  log::line("[PROXY] Configure your browser to use this HTTP proxy");
  if (!node->tasks->spawn("proxy-accept", [this, fd](const Context& ctx) { acceptLoop(ctx, fd); })) {
    ::close(fd);
    return fail("failed to start proxy: task group closed");
  }
  return {};
}

void HTTPProxy::acceptLoop(const Context& ctx, int listenFd) {
  while (!ctx.done()) {
    pollfd p{listenFd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
    if (r <= 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      log::line("[PROXY ERROR] Accept error: {}", std::strerror(errno));
      continue;
    }
    // A client that stops reading cannot hold the task past the answer's own deadline.
    timeval tv{static_cast<time_t>(kAnswerTimeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!node->tasks->spawn("proxy-conn", [this, fd](const Context& c) { handleConnection(c, fd); })) ::close(fd);
  }
  ::close(listenFd);
}

void HTTPProxy::handleConnection(const Context& ctx, int fd) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto head = readHead(ctx, fd);
  if (!head) return;
  auto req = web::parseRequestHead(*head);
  if (!req) return;
  const web::ProxyTarget t = web::proxyTarget(*req);
  std::string_view shown = req->target;
  if (shown.starts_with("http://")) shown.remove_prefix(7);
  log::line("[PROXY] {} {} -> domain={} path={}", log::sanitize(req->method), log::sanitize(shown),
            log::sanitize(t.host), log::sanitize(t.path));
  std::string host = t.host;
  if (const auto colon = host.find(':'); colon != std::string::npos && colon != 0) host.resize(colon);
  if (!host.ends_with(".tovr")) {
    sendAll(fd, web::errorResponse(400, "Bad Request", "Only .tovr domains are supported"));
    return;
  }
  auto owner = node->ResolveDomain(std::string_view(host).substr(0, host.size() - 5));
  if (!owner) {
    sendAll(fd, web::errorResponse(404, "Not Found", fmt::format("Domain not found: {}", host)));
    return;
  }
  auto answer = ForwardRequest(node->ctx.with_timeout(kForwardTimeout), *owner, req->method, web::sitePathOf(t.path),
                               req->headers);
  if (!answer) {
    sendAll(fd, web::errorResponse(502, "Bad Gateway", fmt::format("Failed to contact peer: {}", answer.error())));
    return;
  }
  sendAll(fd, web::formatResponse(*answer));
}

Result<json::Json> HTTPProxy::ForwardRequest(const Context& ctx, const std::string& peerId, const std::string& method,
                                             const std::string& path,
                                             const std::map<std::string, std::string>& headers) {
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  auto stream = node->host->new_stream(ctx, *peer, {"/quorvane/http/1.0.0"}, p2p::OpenOptions{.allow_limited = false});
  if (!stream) {
    log::line("[PROXY] Direct connection failed, trying HTTP relay via bootnode...");
    return forwardViaRelay(ctx, peerId, method, path, headers);
  }
  return exchange(node->ctx, *stream, siteRequest(method, path, headers), "failed to encode request",
                  "failed to decode response");
}

Result<json::Json> HTTPProxy::forwardViaRelay(const Context& ctx, const std::string& peerId,
                                              const std::string& method, const std::string& path,
                                              const std::map<std::string, std::string>& headers) {
  auto bootnode = node->GetFirstBootnode();
  if (!bootnode) return fail(bootnode.error().wrap("no bootnode available for relay"));
  auto stream =
      node->host->new_stream(ctx, *bootnode, {"/quorvane/httprelay/1.0.0"}, p2p::OpenOptions{.allow_limited = false});
  if (!stream) return fail(stream.error().wrap("failed to open relay stream"));
  // The relay request is the site request with the target first.
  const json::Record site = siteRequest(method, path, headers);
  json::Record request;
  request["target_peer_id"] = peerId;
  for (const auto& [k, v] : site.items()) request[k] = v;
  return exchange(node->ctx, *stream, request, "failed to send relay request", "failed to decode relay response");
}

}  // namespace quorvane::node
