#include "app/run_node.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "app/console.h"
#include "app/flags.h"
#include "app/startup_checks.h"
#include "app/webview.h"
#include "node/base/system_settings.h"
#include "node/core/console_capture.h"
#include "node/core/construction.h"
#include "node/web/http_proxy.h"
#include "p2p/host.h"
#include "portal/server.h"
#include "portal/web_browser.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::app {

namespace {

constexpr int kDefaultPortalPort = 8080;
// Processors the network runtime of a user's node runs on, at most. Alternated runs on a
// 15-core machine carried 16-21 % more virtual-LAN traffic with 4 than with all 15 while
// the machine was busy, a few percent more when it was not; 3 and 6 did worse than 4. A
// bootnode keeps all of them: capped too, a bootnode serving 100 poker tables answered
// about 10 % slower at the 90th percentile.
constexpr int kUserNodeNetworkProcessors = 4;

// What keeps serving after the start-up routine returns (the console's end): the portal
// and everything it points at live until the process ends.
struct Serving {
  std::shared_ptr<node::Node> node;
  std::unique_ptr<node::HTTPProxy> proxy;
  std::unique_ptr<portal::WebBrowser> browser;
  std::unique_ptr<portal::PortalServer> server;
};

Serving& serving() {
  static Serving* s = new Serving();
  return *s;
}

// Set by `StopRunNode`; the serving modes hold until it is.
struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

StopSignal& stopSignal() {
  static auto* s = new StopSignal();
  return *s;
}

void holdUntilStopped() {
  StopSignal& s = stopSignal();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.stopped; });
}

void printErr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int portalPort() {
  const char* v = std::getenv("QUORVANE_PORTAL_PORT");
  if (!v || !*v) return kDefaultPortalPort;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  if (*end != '\0' || p < 0 || p > 65535) return kDefaultPortalPort;
  return static_cast<int>(p);
}

void StopRunNode() {
  StopSignal& s = stopSignal();
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.cv.notify_all();
}

void exitProcess(int status) {
  (void)node::StopConsoleCapture(std::chrono::milliseconds(500));
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

// The command line, parsed.
struct RunFlags {
  std::string nick;
  std::int64_t listenPort = 0;
  std::string datadir;
  std::string bootstrap;
  bool interactive = false;
  std::int64_t proxyPort = 0;
  bool noWebview = false;
  bool bnode = false;
  bool tun = false;
  bool skipTun = false;
};

// Parses the flags; "-h" and bad flags end the process after printing the flag list.
RunFlags parseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagSet flags(program);
  auto* nick = flags.String("nick", "anon", "nickname");
  auto* listenPort = flags.Int("listenport", 54545, "P2P listen port (0 = random)");
  auto* datadir = flags.String("datadir", "", "base data directory (default: executable directory)");
  auto* bootstrapFlag = flags.String("bootstrap", "", "bootstrap multiaddr (optional)");
  auto* interactive = flags.Bool("i", false, "interactive mode");
  auto* proxyPort = flags.Int("proxy", 8088, "HTTP proxy port (0 = disabled)");
  auto* noWebview = flags.Bool("no-webview", false, "disable native webview window");
  auto* bnode = flags.Bool("bnode", false, "run as bootnode (handles blockchain domain registration)");
  auto* tun = flags.Bool("tun", false, "enable TUN interface for 10.0.0.0/24 virtual LAN");
  auto* skipTun = flags.Bool("skip-tun", false, "skip TUN initialization (troubleshooting flag)");
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    printErr(flags.usage());
    exitProcess(0);
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    printErr(parsed.error + "\n" + flags.usage());
    exitProcess(2);
  }
  return RunFlags{*nick, *listenPort, *datadir, *bootstrapFlag, *interactive, *proxyPort,
                  *noWebview, *bnode, *tun, *skipTun};
}

// The base folder: the flag's, else the executable's folder, else the current one.
std::string baseFolder(const std::string& datadir) {
  if (!datadir.empty() && datadir != ".") return datadir;
  auto exeDir = file::executable_dir();
  if (exeDir.empty()) {
    log::std_logger("Warning: Could not determine executable path: executable path not found. Using current directory.");
    return ".";
  }
  log::line("Using data directory: {}", exeDir.string());
  return exeDir.string();
}

// No bootnodes in private-peers mode; else the flag's one, else those found in DNS.
std::vector<std::string> bootstrapList(bool privatePeers, const std::string& bootstrapFlag,
                                       const node::SystemSettings& settings) {
  std::vector<std::string> bootstrap;
  if (privatePeers) {
    log::line("[PRIVATE PEERS] *** PRIVATE MODE ACTIVE - SKIPPING BOOTNODE DISCOVERY ***");
    return bootstrap;
  }
  if (!bootstrapFlag.empty()) {
    bootstrap.push_back(bootstrapFlag);
    log::line("[BOOTSTRAP] Using manual bootstrap: {}", bootstrapFlag);
    return bootstrap;
  }
  log::line("[BOOTSTRAP] Discovering bootnodes from DNS...");
  auto found = discoverBootnodesFromDNS("_dnsaddr." + settings.discoveryDomain, settings);
  if (!found) {
    log::std_logger(fmt::format("[BOOTSTRAP] DNS discovery failed: {}", found.error()));
    log::std_logger("[BOOTSTRAP] Starting without bootstrap nodes");
  } else if (found->empty()) {
    log::std_logger("[BOOTSTRAP] No bootnodes found in DNS");
  } else {
    bootstrap = std::move(*found);
    log::line("[BOOTSTRAP] Discovered {} bootnode(s) from DNS:", bootstrap.size());
    for (const auto& a : bootstrap) log::line("  - {}", a);
  }
  return bootstrap;
}

// The HTTP proxy record and, on ordinary nodes, the portal; they live until the process
// ends.
Status startServing(const std::shared_ptr<node::Node>& n, const RunFlags& f, const std::string& portalURL) {
  Serving& s = serving();
  s.node = n;
  s.proxy = std::make_unique<node::HTTPProxy>(n.get(), f.proxyPort);
  if (f.bnode) return ok();
  if (f.proxyPort > 0) {
    if (auto st = s.proxy->Start(); !st) log::std_logger(fmt::format("Failed to start proxy: {}", st.error()));
  }
  s.browser = std::make_unique<portal::WebBrowser>(portal::WebBrowser::ForNode(*n, s.proxy.get()));
  portal::ServerOptions opts;
  opts.port = portalPort();
  auto server = portal::PortalServer::Listen(*s.browser, opts);
  if (!server) return std::unexpected(server.error());
  s.server = std::move(*server);
  log::line("[WEB BROWSER] Web interface available at {}", portalURL);
  s.server->Start();
  return ok();
}

}  // namespace

Status RunNode(const std::string& program, const std::vector<std::string>& args) {
  node::InitConsoleCapture();
  const RunFlags f = parseFlags(program, args);

  auto settingsLoaded = node::LoadSystemSettings();
  if (!settingsLoaded) return std::unexpected(settingsLoaded.error());
  auto settings = std::make_shared<const node::SystemSettings>(std::move(*settingsLoaded));

  // Settings the data folder holds are read before the node exists: they decide how it
  // is built.
  const std::string base = baseFolder(f.datadir);
  const std::string dataDir = (std::filesystem::path(base) / "data").string();
  bool privatePeers = checkPrivatePeersEnabled(dataDir);
  bool tunEnabled = checkTunEnabled(dataDir);
  log::line("[DEBUG] Private peers enabled: {} (actualDataDir: {})", privatePeers, dataDir);
  log::line("[DEBUG] TUN enabled: {}", tunEnabled);
  auto bootstrap = bootstrapList(privatePeers, f.bootstrap, *settings);

  bool wantTun = f.tun || tunEnabled;
  if (wantTun && f.skipTun) log::line("[DEBUG] ⚠ TUN initialization skipped (--skip-tun flag set)");
  bool enableTun = wantTun && !f.skipTun;

  // A bootnode serves every peer at once and keeps all processors for its network work.
  if (!f.bnode) p2p::limit_network_processors(kUserNodeNetworkProcessors);
  auto built = node::New(Context::background(), f.nick, f.listenPort, base, bootstrap, f.bnode, enableTun, settings);
  if (!built) return std::unexpected(built.error());
  std::shared_ptr<node::Node> n = *built;
  // Whenever this routine returns from here on, the node is closed first.
  struct CloseOnReturn {
    node::Node& node;
    ~CloseOnReturn() { (void)node.Close(); }
  } closeOnReturn{*n};

  log::line("Peer ID: {}", n->PeerID());
  log::write_line("Addrs:");
  for (const auto& a : n->Addrs()) log::line("  {}", a);

  const std::string portalURL = fmt::format("http://127.0.0.1:{}", portalPort());
  if (auto st = startServing(n, f, portalURL); !st) return st;

  if (f.interactive) {
    log::write_line("Interactive mode enabled. Type 'help' for commands.");
    runConsole(n, f.bnode, std::cin);
    return ok();
  }
  if (!f.noWebview && !f.bnode) {
    // Window mode prints no lines of its own past this point.
    openWebview(portalURL);
    holdUntilStopped();
    return ok();
  }
  if (f.bnode) {
    log::write_line("Bootnode running. Press Ctrl+C to stop");
  } else {
    log::line("Portal running at {}", portalURL);
  }
  log::write_line("Press Ctrl+C to stop");
  holdUntilStopped();
  return ok();
}

}  // namespace quorvane::app
