// Virtual-LAN routes: switching the LAN on, checking and repairing its adapter, and
// the tools used on LAN hosts: the ping console, the port scan (server-sent events) and
// the LAN proxy "/lanproxy/<ip>:<port>/...". JSON answers are status 200 also on
// failure. None of the routes has a deadline of its own beyond its operation's.

#include <chrono>
#include <mutex>

#include <httplib.h>

#include "node/core/node.h"
#include "node/lan/tun_manager.h"
#include "platform/process.h"
#include "portal/lan_tools.h"
#include "portal/web_browser.h"
#include "util/json.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::portal {

namespace {

constexpr const char* kPrivilegeHint =
    "Make sure: 1) You're running as root (CAP_NET_ADMIN), 2) The application has network adapter creation "
    "privileges. Check terminal output above for specific errors.";
constexpr auto kLanProxyTimeout = std::chrono::seconds(30);
// Answers of LAN hosts are held whole before they are passed on; this bounds them.
constexpr std::size_t kLanProxyBodyLimit = 64u << 20;

void answerFailure(Response& res, std::string_view error, std::string_view details) {
  write_json(res, json::Json{{"success", false}, {"error", std::string(error)}, {"details", std::string(details)}});
}

void answerMessage(Response& res, std::string_view message) {
  write_json(res, json::Json{{"success", true}, {"message", std::string(message)}});
}

std::shared_ptr<node::TunManager> managerOf(node::Node* n) { return n ? n->tunManager.load() : nullptr; }

// The "ip" of a {"ip": string} body; empty when missing or not a string. Nullopt when
// the body is not a JSON object.
std::optional<std::string> bodyIp(const Request& req) {
  auto body = json::parse(req.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("ip");
  return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void WebBrowser::apiTunInstallVCRuntime(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  log::line("[VC_RUNTIME API] Installing Visual C++ Runtime...");
  if (auto st = node::EnsureVCRuntime(); !st) {
    log::line("[VC_RUNTIME API] Installation error: {}", st.error());
    answerFailure(res, "Failed to install Visual C++ Runtime: " + st.error().message(),
                  "Check your terminal for detailed error messages.");
    return;
  }
  log::line("[VC_RUNTIME API] ✓ Visual C++ Runtime installation complete");
  answerMessage(res, "Nothing to install on Linux: the TUN driver is part of the kernel. Now ready to create TUN adapter.");
}

void WebBrowser::apiTunInit(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  constexpr const char* kCreated =
      "TUN adapter 'quorvane0' created successfully! It has been configured with IP 10.0.0.x and route "
      "10.0.0.0/24. You can now enter Private Mode to see peer LAN IPs.";
  if (!node_) {
    write_json_failure(res, "TUN is not enabled in settings");
    return;
  }
  auto settings = node_->GetPrivatePeersSettings(node_->ctx);
  if (!settings) {
    write_json_failure(res, "failed to get settings: " + settings.error().message());
    return;
  }
  auto it = settings->find("tunEnabled");
  if (it == settings->end() || !it->is_boolean() || !it->get<bool>()) {
    write_json_failure(res, "TUN is not enabled in settings");
    return;
  }
  // One manager per node: concurrent requests wait here, and the later ones find it.
  std::lock_guard serial(node_->tunInitMu);
  if (node_->tunManager.load()) {
    log::line("[TUN API] TUN interface already exists");
    answerMessage(res, kCreated);
    return;
  }
  log::line("[TUN API] Creating TUN interface on demand...");
  auto tun = node::NewTunManager(node_->ctx, node_->host, node_->ps, node_->dataDir);
  if (!tun) {
    log::line("[TUN API] Failed to create TUN interface: {}", tun.error());
    answerFailure(res, tun.error().message(), std::string("Failed to initialize TUN adapter. ") + kPrivilegeHint);
    return;
  }
  node_->tunManager.store(*tun);
  log::line("[TUN API] ✓ TUN interface created successfully");
  answerMessage(res, kCreated);
}

void WebBrowser::apiTunCheck(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"GET"}, MethodRefusal::JsonLower)) return;
  auto tun = managerOf(node_);
  if (!tun) {
    write_json(res, json::Json{{"success", true}, {"exists", false}, {"message", "TUN manager not initialized"}});
    return;
  }
  write_json(res, json::Json{{"success", true}, {"exists", tun->AdapterExists()}});
}

void WebBrowser::apiTunRecreate(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  auto tun = managerOf(node_);
  if (!tun) {
    answerFailure(res, "TUN manager not initialized",
                  "Please restart the application to initialize the TUN manager. The TUN system is initialized "
                  "when the app starts if 'Enable LAN Network' is enabled.");
    return;
  }
  log::line("[TUN API] Recreating TUN adapter...");
  if (auto st = tun->Recreate(); !st) {
    log::line("[TUN API] Failed to recreate TUN adapter: {}", st.error());
    answerFailure(res, st.error().message(), std::string("Failed to recreate TUN adapter. ") + kPrivilegeHint);
    return;
  }
  log::line("[TUN API] ✓ TUN adapter recreated successfully");
  answerMessage(res, "TUN adapter 'quorvane0' recreated successfully! LAN connections will resume.");
}

void WebBrowser::apiPing(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  auto ip = bodyIp(req);
  if (!ip) {
    write_json_failure(res, "invalid request body");
    return;
  }
  if (!node::parseIPv4(*ip)) {
    write_json_failure(res, "IP address required");
    return;
  }
  Result<pid_t> started = fail("no terminal emulator found on PATH");
  for (const auto& name : lan::terminalCandidates()) {
    auto path = platform::findInPath(name);
    if (path.empty()) continue;
    started = platform::startProcess(path, lan::pingConsoleArgs(name, *ip));
    break;
  }
  if (!started) {
    log::line("[PING] Failed to open terminal for {}: {}", *ip, started.error());
    write_json_failure(res, "failed to open terminal: " + started.error().message());
    return;
  }
  // The console is not waited for; a task only collects its exit status when it ends.
  if (node_ && node_->tasks) {
    pid_t pid = *started;
    (void)node_->tasks->spawn("ping-console", [pid](const Context& ctx) {
      while (!platform::waitForProcessExit(pid, std::chrono::seconds(1)))
        if (ctx.done()) return;
    });
  }
  log::line("[PING] Terminal opened for ping to {}", *ip);
  answerMessage(res, "Ping terminal opened for " + *ip);
}

void WebBrowser::apiPortScan(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonLower)) return;
  auto ip = bodyIp(req);
  if (!ip) {
    write_json_failure(res, "invalid request body");
    return;
  }
  if (ip->empty()) {
    write_json_failure(res, "IP address required");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  std::string target = *ip;
  res.set_chunked_content_provider("text/event-stream", [target](std::size_t, httplib::DataSink& sink) {
    auto send = [&](const std::string& ev) { return sink.write(ev.data(), ev.size()); };
    log::line("[PORTSCAN] Starting port scan for {}", log::sanitize(target));
    bool gone = !send(lan::scanStartEvent(target));
    int lastProgress = 0;
    int scanned = 0;
    if (!gone) {
      lan::scanPorts(
          Context::background(), target, lan::kScanConcurrency, lan::kScanConnectTimeout,
          [&](int port) { return !(gone = !send(lan::scanPortEvent(port))); },
          [&] {
            if (++scanned - lastProgress >= lan::kScanProgressStep) {
              lastProgress = scanned;
              gone = !send(lan::scanProgressEvent(scanned));
            }
            return !gone;
          });
    }
    if (gone) {
      log::line("[PORTSCAN] Scan cancelled for {}", log::sanitize(target));
      return false;
    }
    (void)send(lan::scanCompleteEvent(scanned));
    log::line("[PORTSCAN] Scan complete for {}, scanned {} ports", log::sanitize(target), scanned);
    sink.done();
    return true;
  });
}

void WebBrowser::serveLanProxy(const Request& req, Response& res) {
  // The raw target keeps the client's encoding of the path and query.
  std::string_view raw = req.target;
  std::string_view query;
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    query = raw.substr(q + 1);
    raw = raw.substr(0, q);
  }
  constexpr std::string_view kPrefix = "/lanproxy/";
  std::string_view rest = raw.starts_with(kPrefix) ? raw.substr(kPrefix.size()) : std::string_view();
  auto where = lan::parseLanProxyPath(rest);
  if (!where) {
    write_error(res, 400, where.error().message());
    return;
  }
  if (!managerOf(node_)) {
    write_error(res, 503, "TUN interface not enabled. Enable LAN Network in settings.");
    return;
  }
  std::string path = where->path;
  if (!query.empty()) path += "?" + std::string(query);
  log::line("[LANPROXY] Proxying request to {}", log::sanitize("http://" + where->target + path));

  httplib::Client client("http://" + where->target);
  client.set_follow_location(false);
  client.set_decompress(false);
  client.set_url_encode(false);
  client.set_keep_alive(false);
  client.set_connection_timeout(kLanProxyTimeout);
  client.set_read_timeout(kLanProxyTimeout);
  client.set_write_timeout(kLanProxyTimeout);
  if (!client.is_valid()) {
    write_error(res, 500, "Failed to create request: invalid target " + where->target);
    return;
  }

  httplib::Request out;
  out.method = req.method;
  out.path = path;
  out.body = req.body;
  for (const auto& [name, value] : req.headers)
    if (!lan::isDroppedRequestHeader(name)) out.headers.emplace(name, value);
  out.headers.emplace("Host", where->target);
  const auto deadline = std::chrono::steady_clock::now() + kLanProxyTimeout;
  std::string body;
  bool tooBig = false;
  out.content_receiver = [&](const char* data, std::size_t len, std::uint64_t, std::uint64_t) {
    if (body.size() + len > kLanProxyBodyLimit) {
      tooBig = true;
      return false;
    }
    body.append(data, len);
    return std::chrono::steady_clock::now() < deadline;
  };
  httplib::Response answer;
  httplib::Error err = httplib::Error::Success;
  if (!client.send(out, answer, err)) {
    std::string why = tooBig ? "answer larger than 64 MiB"
                     : std::chrono::steady_clock::now() >= deadline ? "time-out after 30 s"
                                                                     : httplib::to_string(err);
    write_error(res, 502, "Failed to reach peer: " + why);
    return;
  }
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) {
    if (lan::isRecomputedAnswerHeader(name) || !lan::isHeaderSafe(name, value)) continue;
    if (lan::isLocationHeader(name)) {
      res.headers.emplace(name, lan::rewriteLocation(value, where->target));
    } else {
      res.headers.emplace(name, value);
    }
  }
  // A LAN host's pages run in an opaque origin, so their scripts cannot use the API.
  res.headers.emplace("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups");
  res.headers.emplace("X-Content-Type-Options", "nosniff");
  res.body = std::move(body);
}

}  // namespace quorvane::portal
