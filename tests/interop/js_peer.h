#pragma once
// JsPeer: a js-libp2p reference node (js-peer/peer.mjs) run as a child process and driven
// over JSON lines on its stdin/stdout.
//
// The child listens on 127.0.0.1 only. Every wait has a deadline; a child that exits
// wakes all waiters with an error. The destructor stops the child (a "stop" command, then
// SIGKILL by pid if it lingers) and reaps it, so a test never leaves a node behind; the
// child is also killed by the kernel if the test process dies (PR_SET_PDEATHSIG).
// Methods may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvane::interop {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class JsPeer {
 public:
  struct Options {
    std::string name = "js";          // prefix of error texts
    std::string seed_hex;             // 64 hex digits; empty: a random identity
    bool relay_server = false;        // run the circuit relay v2 service
    std::vector<std::string> listen;  // extra listen multiaddrs (e.g. a relay's /p2p-circuit)
  };
  static Options named(std::string name, std::string seed_hex = {}) {
    Options o;
    o.name = std::move(name);
    o.seed_hex = std::move(seed_hex);
    return o;
  }

  /// The js-peer folder: QUORVANE_JS_PEER_DIR from the environment, else the source tree's.
  static std::string dir();
  /// Empty when node and js-peer/node_modules are present; otherwise what is missing and
  /// how to get it.
  static std::string missing_prerequisites();

  /// Starts the child and waits (up to `ready_timeout`) for its "ready" event.
  static Result<std::unique_ptr<JsPeer>> start(Options opts, std::chrono::milliseconds ready_timeout = 60s);

  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;
  ~JsPeer();

  [[nodiscard]] const std::string& peer_id() const noexcept { return peer_id_; }
  /// Listen addresses from the ready event, each ending in /p2p/<id>.
  [[nodiscard]] const std::vector<std::string>& addrs() const noexcept { return addrs_; }
  [[nodiscard]] const Json& ready_event() const noexcept { return ready_; }
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  /// Sends a command and waits for its reply. A reply with "ok": false is an error
  /// carrying the peer's message. The default deadlines here are generous: a wait ends
  /// as soon as its event arrives, and a loaded machine may take long to deliver it.
  Result<Json> cmd(Json command, std::chrono::milliseconds timeout = 60s);
  /// The first event (earliest first, including ones already received) that `pred`
  /// accepts, waiting up to `timeout` for it.
  Result<Json> wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 60s);
  /// All events received so far.
  std::vector<Json> events();

  /// Stops the child; idempotent.
  void stop();

 private:
  JsPeer() = default;
  void read_loop(int fd);
  Status write_line(const std::string& line);

  std::string name_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
  bool exited_ = false;
  int next_id_ = 1;
  std::string peer_id_;
  std::vector<std::string> addrs_;
  Json ready_;
};

}  // namespace quorvane::interop
