#include "node/calls/turn_lines.h"

#include "util/log.h"

namespace quorvane::node {

void setTurnHooks(p2p::TurnOptions& opts, std::string password) {
  opts.auth = [password = std::move(password)](const p2p::TurnAuthRequest& r) -> std::optional<std::string> {
    log::line("[TURN] Auth request from {} (user: {})", log::sanitize(r.client_addr), log::sanitize(r.user));
    return password;
  };
  opts.log = [](p2p::TurnLogLevel level, std::string_view scope, std::string_view message) {
    const std::string s = log::sanitize(scope), m = log::sanitize(message);
    switch (level) {
      case p2p::TurnLogLevel::Info: return log::line("[TURN] [{}] {}", s, m);
      case p2p::TurnLogLevel::Warn: return log::line("[TURN] [{}] WARN: {}", s, m);
      case p2p::TurnLogLevel::Error: return log::line("[TURN] [{}] ERROR: {}", s, m);
    }
  };
}

}  // namespace quorvane::node
