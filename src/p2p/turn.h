#pragma once
// TurnServer: a TURN server (RFC 5766) on UDP and TCP of one port, with the long-term
// credential mechanism (RFC 5389), behind the network bridge.
//
// It never relays to unspecified or multicast addresses (nor the IPv4 broadcast address),
// and to loopback only when `allow_loopback` is set (tests).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane::p2p {

enum class TurnLogLevel { Info, Warn, Error };

struct TurnAuthRequest {
  std::string user;
  std::string realm;
  std::string client_addr;  // "ip:port" of the client
};

struct TurnOptions {
  /// Where UDP and TCP listen.
  std::string listen_ip = "0.0.0.0";
  int port = 0;
  /// The address announced to clients for their relayed transports (the public IP).
  std::string relay_ip;
  /// Where relayed sockets are opened.
  std::string relay_bind_ip = "0.0.0.0";
  std::string realm = "quorvane";
  /// The password of every user, used when `auth` is empty.
  std::string password;
  /// Optional look-up: the password of the user, or nullopt to refuse. Runs on the
  /// server's threads for every authenticated request; must answer quickly. It may log
  /// (never the password).
  std::function<std::optional<std::string>(const TurnAuthRequest&)> auth;
  /// The library's info, warning and error lines (debug and trace never arrive). Runs on
  /// the server's threads; must not block.
  std::function<void(TurnLogLevel level, std::string_view scope, std::string_view message)> log;
  /// Relay to 127.0.0.0/8 and ::1 (tests only).
  bool allow_loopback = false;
};

class TurnServer {
 public:
  /// Opens both sockets and starts serving. Errors: "failed to listen on UDP <port>: ...",
  /// "failed to listen on TCP <port>: ..." (the UDP socket is closed again),
  /// "failed to create TURN server: ...", "invalid relay address ...".
  static Result<std::unique_ptr<TurnServer>> start(TurnOptions options);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  /// Stops serving and closes every allocation and socket. Idempotent.
  void close();
  [[nodiscard]] int port() const noexcept { return port_; }

  struct Core;

 private:
  TurnServer(std::shared_ptr<Core> core, int port) : core_(std::move(core)), port_(port) {}
  std::shared_ptr<Core> core_;
  int port_ = 0;
};

}  // namespace quorvane::p2p
