#pragma once
// One bounded HTTPS GET to an outside service (IP echo, DNS-over-HTTPS).
//
// Services are configured as "host[:port]" or "scheme://host[:port][/path]" (scheme
// "https", or "http" for a service deliberately configured without TLS). Each request
// uses a fresh client and has an overall deadline: connecting, the TLS handshake, the
// request and the whole body together; a server that accepts and then stalls is cut off
// at the deadline. The body is capped. (Looking up a host name goes through the system
// resolver and is not bounded by the deadline.)

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quorvane::node {

struct ServiceEndpoint {
  std::string scheme = "https";
  std::string host;  // IPv6 literals without brackets
  int port = 443;
  std::string path;  // begins with "/"

  /// "scheme://host[:port]" (port left out when it is the scheme's default).
  [[nodiscard]] std::string origin() const;
  /// origin() + path + (query.empty() ? "" : "?" + query).
  [[nodiscard]] std::string url(std::string_view query = {}) const;
};

/// Parses a service entry; `defaultPath` is used when the entry names no path.
/// Errors: "invalid service address \"<entry>\": <reason>".
Result<ServiceEndpoint> parseServiceEndpoint(std::string_view entry, std::string_view defaultPath);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct HttpGetOptions {
  std::chrono::milliseconds timeout{5000};
  /// PEM file of trusted certificate authorities; empty: the system's store.
  std::string caFile;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t maxBody = 1 << 20;
};

/// GET endpoint.path (+ "?" + query). Errors: "Get \"<url>\": <reason>", where reason is
/// "context deadline exceeded" when the deadline cut the request off, "response body too
/// large" beyond `maxBody`, or the client's own error text.
Result<HttpAnswer> httpGet(const ServiceEndpoint& endpoint, std::string_view query, const HttpGetOptions& options);

}  // namespace quorvane::node
