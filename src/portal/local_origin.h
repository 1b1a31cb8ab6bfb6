#pragma once
// Keeps other web sites out of the local portal.
//
// The portal listens on loopback, but a browser will still carry requests to it from any
// page: by a host name that a hostile DNS server points at 127.0.0.1 (DNS rebinding), or
// by a cross-site form or fetch. So a request is served only when
// - its Host is "127.0.0.1:<port>" or "localhost:<port>" (the name in any letter case),
//   the port being the one the server listens on; and
// - a method other than GET and HEAD that carries an Origin names this server exactly:
//   "http://127.0.0.1:<port>" or "http://localhost:<port>".
// Requests without an Origin (tools, the app's own same-origin GETs) pass the second test.

#include <string>
#include <string_view>

#include <httplib.h>

namespace quorvane::portal {

class LocalOriginGuard {
 public:
  explicit LocalOriginGuard(int port);

  [[nodiscard]] bool allows(const httplib::Request& req) const;
  [[nodiscard]] bool host_allowed(std::string_view host) const;
  [[nodiscard]] bool origin_allowed(std::string_view origin) const;

 private:
  std::string port_suffix_;  // ":<port>"
};

}  // namespace quorvane::portal
