#pragma once
// Local stand-ins for the outside services of bootnode discovery and public-IP detection,
// all on 127.0.0.1 and stopped by the fixture that starts them.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/ids/peer_id.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvane::node::testing {

/// The peer ID of the Ed25519 key whose 32-byte seed repeats the byte `seedByte`.
p2p::PeerId peerIdOfSeed(int seedByte);
/// The peer IDs of seeds firstSeed .. firstSeed+n-1, sorted by base58 text (pool order).
std::vector<p2p::PeerId> sortedPeerIds(int n, int firstSeed = 1);

/// A temporary folder removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A self-signed certificate for 127.0.0.1 (subject alternative name IP:127.0.0.1),
/// written as PEM files into `dir`.
struct SelfSignedCert {
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};
SelfSignedCert makeSelfSignedCert(const std::filesystem::path& dir);

/// An HTTPS server on 127.0.0.1 with a random port, serving `handler` for every GET.
class HttpsFake {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  HttpsFake(const SelfSignedCert& cert, Handler handler);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;
  [[nodiscard]] int port() const { return port_; }
  /// "127.0.0.1:<port>".
  [[nodiscard]] std::string hostPort() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

/// A TCP listener on 127.0.0.1 that accepts connections and never answers.
class StalledServer {
 public:
  StalledServer();
  ~StalledServer();
  StalledServer(const StalledServer&) = delete;
  StalledServer& operator=(const StalledServer&) = delete;
  [[nodiscard]] std::string hostPort() const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  int wakeFd_[2] = {-1, -1};
  std::thread thread_;
};

/// A port on 127.0.0.1 that was free a moment ago (UDP and TCP); nothing listens on it.
int freeLoopbackPort();

/// dnsmasq serving the given TXT records ("name,value" as --txt-record takes them, value
/// without quotes) and host records for the zone `zone` only; every other name under it
/// is NXDOMAIN. Started with posix_spawn and stopped by its process id.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& zone, const std::vector<std::string>& txtRecords,
          const std::vector<std::string>& hostRecords = {});
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  [[nodiscard]] int port() const { return port_; }
  /// "127.0.0.1:<port>".
  [[nodiscard]] std::string server() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvane::node::testing
