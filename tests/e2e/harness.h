#pragma once
// A small harness for multi-process scenarios.
//
// A scenario binary runs as root inside its own network and mount namespace (the
// harness's main re-executes the binary under `unshare --net --mount`), so nothing it
// starts can reach past this machine. Inside, every test host is a network namespace
// joined to one or more segments: a segment is a bridge in the scenario's namespace
// with the subnet 198.18.<n>.0/24. Processes start inside a host with `ip netns exec`,
// their standard output is collected line by line, and HTTP requests are made from
// inside a host with curl.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Runs a command to completion; returns its exit status and its standard output.
struct CmdResult {
  int status = -1;
  std::string out;
};
CmdResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);
/// `run` that aborts the test process with a message when the command fails.
std::string must(const std::vector<std::string>& argv);

/// The namespaces of one scenario. Hosts and segments are removed by the destructor.
class Net {
 public:
  Net();
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  /// Adds a host namespace with loopback up.
  void add_host(const std::string& host);
  /// Attaches `host` to segment `segment` (created on first use) as 198.18.<segment>.<index>
  /// and returns that address. Index 1 of every segment is the scenario's own bridge.
  std::string attach(const std::string& host, int segment, int index);
  /// Brings a host's link on a segment down or up (to cut a host off and bring it back).
  void set_link(const std::string& host, int segment, bool up);

 private:
  std::vector<std::string> hosts_;
  std::vector<int> segments_;
};

/// A process running inside a host namespace (or the scenario namespace when host is empty).
class Proc {
 public:
  Proc(std::string name, const std::string& host, std::vector<std::string> argv,
       std::map<std::string, std::string> env = {});
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  /// Waits until a line containing `needle` has been printed (searching from the first
  /// line), or the time runs out. Returns that line.
  std::optional<std::string> wait_line(const std::string& needle, std::chrono::milliseconds timeout = 20s);
  /// Number of lines so far that contain `needle`.
  int count(const std::string& needle);
  std::vector<std::string> lines();
  /// Sends SIGTERM, then SIGKILL after a grace period; reaps the process.
  void stop(std::chrono::milliseconds grace = 3s);
  /// Sends SIGKILL at once (a crash, as far as peers can tell).
  void kill();
  /// Exit code once the process ended on its own (waits up to `timeout`).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  int pid() const { return pid_; }
  const std::string& name() const { return name_; }

 private:
  void reader(int fd);
  std::string name_;
  int pid_ = -1;
  std::optional<int> exit_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};
/// GET or POST from inside `host` (empty: the scenario namespace); the request gives up
/// after `max_time`.
HttpAnswer http(const std::string& host, const std::string& method, const std::string& url,
                const std::string& body = "", const std::string& content_type = "application/json",
                std::chrono::seconds max_time = std::chrono::seconds(10));

/// Polls `cond` every 100 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

/// The quorvane binary under test (QUORVANE_BIN, set by the test registration).
std::filesystem::path quorvane_bin();
/// A fresh folder for one scenario's files. The harness removes every such folder when all
/// tests passed, unless QV_E2E_KEEP is set; a failed run keeps them for inspection.
std::filesystem::path scratch_dir(const std::string& name);
/// Removes the folders made by `scratch_dir` so far.
void remove_scratch_dirs();

}  // namespace e2e
