#include "portal/local_origin.h"

#include <fmt/format.h>

namespace quorvane::portal {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

LocalOriginGuard::LocalOriginGuard(int port) : port_suffix_(fmt::format(":{}", port)) {}

bool LocalOriginGuard::host_allowed(std::string_view host) const {
  if (!host.ends_with(port_suffix_)) return false;
  std::string_view name = host.substr(0, host.size() - port_suffix_.size());
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool LocalOriginGuard::origin_allowed(std::string_view origin) const {
  constexpr std::string_view scheme = "http://";
  if (!origin.starts_with(scheme)) return false;
  std::string_view host = origin.substr(scheme.size());
  if (!host.ends_with(port_suffix_)) return false;
  std::string_view name = host.substr(0, host.size() - port_suffix_.size());
  return name == "127.0.0.1" || name == "localhost";
}

bool LocalOriginGuard::allows(const httplib::Request& req) const {
  // More than one Host header is malformed; take none of them.
  if (req.get_header_value_count("Host") != 1) return false;
  if (!host_allowed(req.get_header_value("Host"))) return false;
  if (req.method == "GET" || req.method == "HEAD") return true;
  size_t origins = req.get_header_value_count("Origin");
  if (origins == 0) return true;
  return origins == 1 && origin_allowed(req.get_header_value("Origin"));
}

}  // namespace quorvane::portal
