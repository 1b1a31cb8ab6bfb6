#pragma once
// HTTPProxy: the local HTTP proxy for .tovr hosts on 127.0.0.1:<port>. Each connection
// carries one request, parsed by hand, fetched from the name's owner over the website
// protocol (or through a bootnode when no stream to the owner opens) and answered as a
// raw HTTP/1.1 response; the connection is closed after it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

class Node;

class HTTPProxy {
 public:
  HTTPProxy(Node* node, std::int64_t port) : node(node), port(port) {}
  Node* node;
  std::int64_t port;

  /// Listens on 127.0.0.1:port and starts the accept task on the node's task group.
  /// Errors "failed to start proxy: <cause>".
  Status Start();

  /// One fetch from the owner `peerId`: the direct stream, or the relay when that stream
  /// cannot be opened. Opening follows `ctx`; the answer on an open stream is awaited at
  /// most 30 s and 128 MiB. Returns the `httpResponse` object.
  Result<json::Json> ForwardRequest(const Context& ctx, const std::string& peerId, const std::string& method,
                                    const std::string& path, const std::map<std::string, std::string>& headers);

 private:
  Result<json::Json> forwardViaRelay(const Context& ctx, const std::string& peerId, const std::string& method,
                                     const std::string& path, const std::map<std::string, std::string>& headers);
  void handleConnection(const Context& ctx, int fd);
  void acceptLoop(const Context& ctx, int listenFd);
};

namespace web {

/// The parsed head of one proxy request.
struct ProxyRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
};

/// Limits on a request head: every line, the whole head, and the time to send it.
inline constexpr std::size_t kMaxHeadLine = 8 << 10;
inline constexpr std::size_t kMaxHead = 64 << 10;

/// Parses a request head (request line and header lines, up to the blank line or the end
/// of `head`). std::nullopt when the request line is not exactly three words.
std::optional<ProxyRequest> parseRequestHead(std::string_view head);

/// Host (port cut off) and path of a request: from an absolute "http://" target, or from
/// the "Host" header with an origin-form target.
struct ProxyTarget {
  std::string host;
  std::string path;
};
ProxyTarget proxyTarget(const ProxyRequest& req);

/// The path as the owner is asked for it: without its query and fragment, percent-decoded
/// (left as it is when an escape is malformed).
std::string sitePathOf(std::string_view path);

/// Standard reason phrase of an HTTP status, "Unknown" for others.
std::string_view reasonPhrase(int status);

/// Text with the characters special in HTML escaped.
std::string htmlEscape(std::string_view text);

/// The proxy's HTML error answer, whole (head and page).
std::string errorResponse(int status, std::string_view reason, std::string_view message);

/// The raw HTTP/1.1 answer for an `httpResponse`: the peer's headers that hold no CR, LF or
/// NUL (Content-Length, Connection and Transfer-Encoding are recomputed, never copied),
/// then the body, Base64-decoded when flagged. A body that does not decode becomes the
/// 500 error answer.
std::string formatResponse(const json::Json& answer);

/// True for a header a peer may pass on to the browser.
bool isSafePeerHeader(std::string_view name, std::string_view value);

}  // namespace web

}  // namespace quorvane::node
