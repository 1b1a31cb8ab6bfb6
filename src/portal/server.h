#pragma once
// PortalServer: the local HTTP server that hands every request to a WebBrowser.
//
//   auto server = portal::PortalServer::Listen(browser);          // 127.0.0.1:8080
//   if (!server) return fail(server.error());   // "failed to bind HTTP server: ..."
//   (*server)->Start();                          // serves on its own thread
//
// Before a request reaches `WebBrowser::ServeHTTP` the server
// - refuses it with 403 "Forbidden" (plain-text error form) unless LocalOriginGuard
//   allows it for the port actually bound;
// - drops its Range and Accept-Encoding headers: answers are sent whole and
//   uncompressed, as their handlers wrote them;
// and after the handler it gives an answer with a body but no content type one detected
// from the body's first bytes.
//
// Every connection is served on a thread of its own from a pool that grows with the
// number of open connections (event streams hold theirs for as long as they run), up to
// `max_threads`; up to `max_queued` more connections wait for a free thread. Beyond that
// a connection is answered 503 "Service Unavailable" (plain-text error form, connection
// closed) by a few threads kept for refusals, with one log line a second at most. Idle
// keep-alive connections are closed after `keep_alive_timeout`; a
// read or write that stalls longer than its time-out ends the connection.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "portal/local_origin.h"
#include "portal/web_browser.h"
#include "util/error.h"

namespace quorvane::portal {

struct ServerOptions {
  /// The listen address; the portal is reachable from this machine only.
  std::string host = "127.0.0.1";
  /// The listen port; 0 picks a free one (tests).
  int port = 8080;
  std::chrono::seconds read_timeout{60};
  std::chrono::seconds write_timeout{60};
  std::chrono::seconds keep_alive_timeout{60};
  /// Upper bound on connection threads; connections beyond it wait for a free thread.
  std::size_t max_threads = 1024;
  /// Connections waiting for a thread before new ones are answered 503.
  std::size_t max_queued = 256;
};

class PortalServer {
 public:
  /// Binds the listen address. A failure (such as an address already in use) is returned
  /// as "failed to bind HTTP server: listen tcp <host>:<port>: bind: <reason>"; nothing
  /// else happens to the process. `browser` must outlive the server.
  static Result<std::unique_ptr<PortalServer>> Listen(WebBrowser& browser, ServerOptions options = {});

  ~PortalServer();  // stops and joins
  PortalServer(const PortalServer&) = delete;
  PortalServer& operator=(const PortalServer&) = delete;

  /// Starts serving on a background thread; returns at once. Call once. When serving
  /// ends with an error it logs "Web browser server error: %v" to standard error.
  void Start();

  /// Stops accepting, closes the connections and waits for the serving thread. Safe to
  /// call more than once and from any thread.
  void Stop();

  /// The port actually bound (the one chosen when the options asked for 0).
  [[nodiscard]] int port() const noexcept { return port_; }

 private:
  class Http;
  PortalServer(WebBrowser& browser, ServerOptions options);
  void handle(const Request& req, Response& res);

  WebBrowser& browser_;
  ServerOptions options_;
  int port_ = 0;
  std::unique_ptr<LocalOriginGuard> guard_;
  std::unique_ptr<Http> http_;
  std::thread serving_;
  std::atomic<bool> ended_{false};
};

}  // namespace quorvane::portal
