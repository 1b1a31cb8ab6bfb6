// Chromium against real nodes. One network for every check: a bootnode running its TURN
// server (an IP-echo fake tells it its public IP) and named in the DNS record that fills
// the nodes' bootnode pools, A and B on the same segment, A the network's main
// administrator. Each browser runs in its own node's namespace and talks to that node's
// portal. Most checks use pages of their own (fulfilled at the portal's origin by request
// interception), so what is checked is the nodes' routes as a browser sees them:
//   - a WebRTC call signalled through both nodes' call routes and event streams, its media
//     relayed by the bootnode's TURN server;
//   - the games event stream of a table, in order, each change once;
//   - received files opened from the download route: the HTML comes as a download, and no
//     script of theirs reads the API;
//   - A's .tovr site shown to B through /proxy/, /browse/ and B's .tovr proxy, links
//     rewritten, its script unable to read B's API.
// Two are user journeys through the web app's own screens (scripts *_journey.mjs):
//   - A calls B from the Calls screen, B accepts the incoming-call alert, the media goes
//     through the TURN relay, A ends the call;
//   - A hides a page in the Administration screen, B's app drops it and will not show
//     its path, A shows it again and B's app has it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "bootnet_support.h"
#include "browser_support.h"
#include "ip_echo.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const std::string kApi = "http://127.0.0.1:8080";
const std::string kTurnPassword = "browser-turn-password-7";

// A 4x3 red PNG: not UTF-8, so the owner sends it as Base64 and the routes decode it.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x03\x08\x02\x00\x00"
    "\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x47\x0c\x38\x39\x00\xf5\x31\x0b"
    "\xf5\x35\x7b\xfb\x82\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// A script that reads `path` of whatever origin its document has and tells "/__beacon"
// what it got ("read=") or that it could not ("blocked=").
std::string probeScript(const std::string& path) {
  return "fetch('" + path +
         "').then(r => r.text()).then(t => fetch('/__beacon?read=' + encodeURIComponent(t.slice(0, 40))),"
         " e => fetch('/__beacon?blocked=' + encodeURIComponent(String(e))));";
}

const std::string kSiteIndex = "<!doctype html><html><head><title>site</title>"
                               "<link rel=\"stylesheet\" href=\"css/main.css\"></head><body>"
                               "<h1 id=\"top\">Quorvane test site</h1>"
                               "<a href=\"/about.html\">about</a> <a href=\"./sub/page.html\">sub</a> "
                               "<a href=\"notes.html\">notes</a> <a href=\"#top\">top</a>"
                               "<img src=\"img/dot.png\"><img src=\"/img/dot.png\">"
                               "<script>" + probeScript("/api/nodeinfo") + "</script></body></html>";

Json api(const QNode& n, const std::string& method, const std::string& path, const Json& body = nullptr) {
  auto a = http(n.name, method, kApi + path, body.is_null() ? "" : quorvane::json::compact(body));
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json{{"status", a.status}, {"raw", a.body}};
}

// The shared network, made once for every check of the suite.
struct World {
  Net net;
  fs::path scratch = scratch_dir("browser_checks");
  QNode boot, a, b;
  IpEcho echo;
  std::unique_ptr<Proc> dns;
  bool ready = false;

  std::string dump() const { return boot.dump() + a.dump() + b.dump(); }
};

World* world = nullptr;

// Step `step` of a journey script (see tests/browser/*_journey.mjs).
std::optional<Json> stepOf(BrowserScript& s, const std::string& step, std::chrono::milliseconds t) {
  return s.waitEvent("step", t, ",\"step\":\"" + step + "\"");
}

// Whether the bootnode's TURN server logged an authentication from `client` as `user`.
bool turnAuth(const QNode& boot, const std::string& client, const std::string& user) {
  for (const auto& l : boot.proc->lines())
    if (l.find("[TURN] Auth request from " + client + ":") != std::string::npos &&
        l.find("(user: " + user + ")") != std::string::npos)
      return true;
  return false;
}

// The labels of a step's "nav" list.
std::vector<std::string> labels(const Json& step) {
  std::vector<std::string> out;
  for (const auto& l : step["nav"]) out.push_back(l.get<std::string>());
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

class Browser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!browserMissing().empty()) return;
    world = new World();
    World& w = *world;
    w.boot = makeQNode(w.net, w.scratch, "boot", 0x0b, 1, 2, true);
    w.a = makeQNode(w.net, w.scratch, "na", 0xa1, 1, 11);
    w.b = makeQNode(w.net, w.scratch, "nb", 0xb1, 1, 12);
    w.net.add_host("echo");
    (void)w.net.attach("echo", 1, 30);

    w.echo = startIpEcho("echo", "198.18.1.30", w.boot.ip, w.scratch);
    if (!w.echo.ready) return;

    // A's website, and B's cache naming A as the owner of site.tovr. B's chain endpoint is
    // a closed port: the ownership check is unavailable, so the cache is trusted.
    const fs::path www = w.a.data() / "www";
    writeFile(www / "index.html", kSiteIndex);
    writeFile(www / "css" / "main.css", "h1 { color: rgb(1, 2, 3); }\nbody { background: url(../img/dot.png); }\n");
    writeFile(www / "img" / "dot.png", kPng);
    writeFile(w.b.data() / "domains.json", quorvane::json::compact(Json{{"site.tovr", w.a.peerId}}));
    w.b.extraArgs = {"-proxy", "8088"};
    w.b.extraEnv["QUORVANE_CHAIN_RPC"] = "http://127.0.0.1:9";
    w.b.extraEnv["QUORVANE_REGISTRY_CONTRACT"] = "0x00000000000000000000000000000000000000aa";

    // The DNS record that fills every node's bootnode pool (so the bootnode holds tables).
    w.dns = std::make_unique<Proc>(
        "dnsmasq", "",
        dnsRecordArgs("198.18.1.1", 5353, {w.boot.addr()}));
    if (!eventually([] {
          return run({"dig", "@198.18.1.1", "-p", "5353", "_dnsaddr.boot.test", "TXT", "+short"}, 3s)
                     .out.find("dnsaddr") != std::string::npos;
        }, 10s))
      return;
    // A is the network's main administrator (every node is told so).
    for (QNode* n : {&w.boot, &w.a, &w.b}) {
      n->extraEnv["QUORVANE_DISCOVERY_DOMAIN"] = "boot.test";
      n->extraEnv["QUORVANE_DNS_RESOLVER"] = "198.18.1.1:5353";
      n->extraEnv["QUORVANE_ADMIN_PEER_ID"] = w.a.peerId;
    }
    w.boot.extraEnv["QUORVANE_IP_ECHO_SERVICES"] = "198.18.1.30:8443";
    w.boot.extraEnv["QUORVANE_CA_FILE"] = w.echo.cert.string();
    w.boot.extraEnv["QUORVANE_TURN_PASSWORD"] = kTurnPassword;
    w.boot.start();
    if (!w.boot.waitLine("[TURN] Server started on " + w.boot.ip + ":64545", 30s)) return;
    w.a.start(w.boot.addr());
    w.b.start(w.boot.addr());
    for (QNode* n : {&w.a, &w.b}) {
      if (!n->waitLine("[WEB BROWSER] Web interface available at", 30s)) return;
      if (!n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) return;
      if (!n->waitLine("[BOOTNODE POOL] Discovered 1 bootnodes from DNS", 30s)) return;
    }
    w.ready = true;
  }

  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (auto missing = browserMissing(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(world && world->ready) << (world ? world->dump() : std::string());
  }

  World& w() { return *world; }
};

// Caller on A, callee on B: signalling only through each node's routes, ICE restricted to
// relay candidates of the bootnode's TURN server. Both connect, audio flows, a data-channel
// message comes back, and both nodes report the call active.
TEST_F(Browser, CallMediaFlowsThroughTheBootnodesTurnRelay) {
  const std::string turn = "turn:" + w().boot.ip + ":64545?transport=udp";
  Json callee{{"role", "callee"}, {"turn", turn}, {"user", "bob"}, {"password", kTurnPassword},
              {"message", "ping-over-turn"}};
  Json caller{{"role", "caller"}, {"turn", turn}, {"user", "alice"}, {"password", kTurnPassword},
              {"peer", w().b.peerId}, {"message", "ping-over-turn"}};
  BrowserScript bSide("nb", "calls.mjs", callee, w().scratch);
  auto listening = bSide.waitEvent("listening", 60s);
  ASSERT_TRUE(listening) << bSide.dump() << w().b.dump();
  EXPECT_EQ((*listening)["state"], "idle");
  BrowserScript aSide("na", "calls.mjs", caller, w().scratch);
  auto all = [&] { return aSide.dump() + bSide.dump() + w().dump(); };

  struct Side {
    BrowserScript& script;
    const QNode& node;
    std::string echo;
  };
  for (Side side : {Side{aSide, w().a, "echo:ping-over-turn"}, Side{bSide, w().b, "ping-over-turn"}}) {
    SCOPED_TRACE(side.node.name);
    ASSERT_TRUE(side.script.waitEvent("connected", 60s)) << all();
    auto stats = side.script.waitEvent("stats", 30s);
    ASSERT_TRUE(stats) << all();
    EXPECT_EQ((*stats)["local"], "relay") << stats->dump();
    EXPECT_EQ((*stats)["remote"], "relay") << stats->dump();
    EXPECT_TRUE((*stats)["localAddress"].get<std::string>().starts_with(w().boot.ip + ":")) << stats->dump();
    EXPECT_GT((*stats)["packets"].get<int>(), 0);
    EXPECT_EQ((*stats)["echo"], side.echo);
    auto state = side.script.waitEvent("state", 15s);
    ASSERT_TRUE(state) << all();
    EXPECT_EQ((*state)["state"]["state"], "active") << state->dump();
    EXPECT_EQ(api(side.node, "GET", "/api/call/state")["state"], "active");
  }
  EXPECT_TRUE(w().boot.waitLine("[TURN] Auth request from " + w().a.ip + ":", 5s)) << w().boot.dump();
  EXPECT_TRUE(w().boot.waitLine("[TURN] Auth request from " + w().b.ip + ":", 5s)) << w().boot.dump();
  EXPECT_GE(w().boot.count("(user: alice)"), 1);
  EXPECT_GE(w().boot.count("(user: bob)"), 1);
  EXPECT_EQ(w().boot.count(kTurnPassword), 0) << "the password is never printed";

  EXPECT_EQ(api(w().a, "POST", "/api/call/end", Json::object())["success"], true);
  EXPECT_TRUE(eventually([&] { return api(w().b, "GET", "/api/call/state")["state"] == "idle"; }, 10s)) << all();
}

// A page's EventSource on A's table stream (the bootnode is the table's authority, so
// every change reaches A as a snapshot): the opening state, then the changes (joins, the
// deal, actions) in order, none twice, the last one the state the route shows; a
// keep-alive comment never becomes an event; no cross-origin header; a client that asks
// for the same stream and never reads it slows no action.
TEST_F(Browser, GamesEventStreamDeliversEachChangeOnceInOrder) {
  QNode& a = w().a;
  QNode& b = w().b;
  auto created = api(a, "POST", "/api/games/poker/create",
                     {{"name", "browser"}, {"small_blind", 5}, {"big_blind", 10}, {"min_buy_in", 100},
                      {"max_buy_in", 1000}});
  ASSERT_EQ(created["success"], true) << created.dump();
  const std::string table = created["table_id"];

  BrowserScript page("na", "games_events.mjs", Json{{"table", table}}, w().scratch);
  auto stream = page.waitEvent("stream", 60s);
  ASSERT_TRUE(stream) << page.dump();
  EXPECT_EQ((*stream)["status"], 200);
  EXPECT_TRUE((*stream)["type"].get<std::string>().starts_with("text/event-stream"));
  EXPECT_TRUE((*stream)["acao"].is_null()) << stream->dump();
  // A second reader of the same stream shows when a keep-alive comment went out.
  Proc raw("raw-events", "na", {"curl", "-sN", kApi + "/api/games/poker/events?table_id=" + table});
  // A third client asks for the stream and never reads it (its receive window is as small
  // as the system allows), so the node's writes to it back up.
  Proc stuck("stuck-events", "na",
             {"python3", "-c",
              "import socket, sys, time\n"
              "s = socket.socket()\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)\n"
              "s.connect(('127.0.0.1', 8080))\n"
              "s.sendall(('GET /api/games/poker/events?table_id=' + sys.argv[1] + ' HTTP/1.1\\r\\n'\n"
              "          'Host: 127.0.0.1:8080\\r\\n\\r\\n').encode())\n"
              "print('sent', flush=True)\n"
              "time.sleep(120)\n",
              table});
  ASSERT_TRUE(stuck.wait_line("sent", 10s));

  std::vector<Json> events;
  auto next = [&](std::chrono::milliseconds t = 10s) -> std::optional<Json> {
    auto e = page.waitEvent("state", t, ",\"n\":" + std::to_string(events.size() + 1) + ",");
    if (!e) return std::nullopt;
    auto data = quorvane::json::parse((*e)["data"].get<std::string>());
    if (!data) return std::nullopt;
    events.push_back(*data);
    return *data;
  };
  // Reads events until `cond` holds for one.
  auto until = [&](const std::string& what, const std::function<bool(const Json&)>& cond) {
    for (;;) {
      auto e = next();
      if (!e) return ::testing::AssertionFailure() << "no event with " << what << "\n" << page.dump();
      if (cond(*e)) return ::testing::AssertionSuccess();
    }
  };
  auto players = [](const Json& s) { return s.contains("players") && s["players"].is_array() ? s["players"].size() : 0; };

  ASSERT_TRUE(until("the opening state", [&](const Json& s) { return players(s) == 0; }));
  ASSERT_EQ(api(a, "POST", "/api/games/poker/join", {{"table_id", table}, {"seat_index", 0}, {"buy_in", 500}})["success"],
            true);
  ASSERT_TRUE(until("A seated", [&](const Json& s) { return players(s) == 1; }));
  ASSERT_TRUE(eventually([&] { return http("nb", "GET", kApi + "/api/games/poker/tables").body.find(table) !=
                                      std::string::npos; }, 10s));
  ASSERT_EQ(api(b, "POST", "/api/games/poker/join", {{"table_id", table}, {"seat_index", 1}, {"buy_in", 500}})["success"],
            true);
  ASSERT_TRUE(until("the deal", [&](const Json& s) { return players(s) == 2 && s.value("phase", "") == "pre-flop"; }));

  // Two actions, each on the acting player's own node.
  for (int step = 0; step < 2; ++step) {
    const Json s = events.back();
    std::string turn;
    std::int64_t owed = 0;
    for (const auto& p : s["players"])
      if (p["seat_index"] == s["current_player"]) {
        turn = p["peer_id"];
        owed = s["current_bet"].get<std::int64_t>() - p["current_bet"].get<std::int64_t>();
      }
    QNode& actor = turn == a.peerId ? a : b;
    const auto posted = Clock::now();
    auto r = api(actor, "POST", "/api/games/poker/action",
                 {{"table_id", table}, {"action", owed > 0 ? "call" : "check"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_LT(Clock::now() - posted, 2s) << "an action waits on a client that does not read";
    ASSERT_TRUE(until("action " + std::to_string(step + 1), [&](const Json& e) { return e != s; }));
  }
  // The last event is the state the route shows, once nothing changes any more.
  ASSERT_TRUE(eventually([&] {
    while (next(200ms)) {
    }
    return api(a, "GET", "/api/games/poker/state?table_id=" + table) == events.back();
  }, 5s)) << events.back();

  // The client that never read still has the node's unsent events queued at its end.
  auto sockets = run({"ip", "netns", "exec", "na", "ss", "-tnH", "state", "established", "( sport = :8080 )"}, 10s);
  bool backedUp = false;
  std::istringstream rows(sockets.out);
  for (std::string row; std::getline(rows, row);) {
    std::istringstream fields(row);
    long recvQ = 0, sendQ = 0;
    fields >> recvQ >> sendQ;
    backedUp = backedUp || sendQ > 0;
  }
  EXPECT_TRUE(backedUp) << "the silent client read everything after all:\n" << sockets.out;

  // Quiet now: through a keep-alive comment the page sees no further event.
  ASSERT_TRUE(raw.wait_line(": keepalive", 20s)) << "no keep-alive within 20 s";
  EXPECT_FALSE(next(1500ms)) << events.back();
  EXPECT_EQ(page.waitEvent("unnamed", 10ms), std::nullopt) << page.dump();
  for (std::size_t i = 0; i < events.size(); ++i)
    for (std::size_t j = i + 1; j < events.size(); ++j) EXPECT_NE(events[i], events[j]) << "events " << i << ", " << j;
}

// Received files that carry scripts (an SVG and an HTML page), opened from B's download
// route in the top frame and in an iframe of a portal page: sandboxed and never sniffed;
// the HTML (and any file sent as attachment) comes as a download of the same size; one
// shown inline has a type that runs nothing. No script of theirs reads the API, while the
// same SVG at the portal's own origin does, so the probe would have told.
TEST_F(Browser, ReceivedFilesDownloadWithoutRunningTheirScripts) {
  QNode& a = w().a;
  QNode& b = w().b;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"><script><![CDATA[" +
                          probeScript("/api/privacy") + "]]></script></svg>";
  const std::string html = "<!doctype html><html><body><p>hi</p><script>" + probeScript("/api/privacy") +
                           "</script></body></html>";
  Json files = Json::array();
  for (const auto& [name, text] : {std::pair{"drawing.svg", svg}, std::pair{"page.html", html}}) {
    const fs::path src = w().scratch / name;
    writeFile(src, text);
    auto r = e2e::run({"ip", "netns", "exec", a.name, "curl", "-s", "-m", "60", "-F", "peer_id=" + b.peerId, "-F",
                       "file=@" + src.string(), kApi + "/api/file/send"},
                      70s);
    auto sent = quorvane::json::parse(r.out);
    ASSERT_TRUE(sent && sent->value("success", false)) << r.out << w().dump();
    Json f{{"name", name}, {"size", text.size()},
           {"url", kApi + "/api/file/download?peer_id=" + a.peerId + "&file_id=" + (*sent)["fileId"].get<std::string>()}};
    if (std::string(name) == "drawing.svg") {
      f["control"] = text;
      f["controlType"] = "image/svg+xml";
    }
    files.push_back(f);
  }

  BrowserScript page("nb", "file_download.mjs", Json{{"files", files}}, w().scratch);
  for (const auto& f : files) {
    SCOPED_TRACE(f["name"].get<std::string>());
    auto seen = page.waitEvent("file", 60s, ",\"name\":" + quorvane::json::quote(f["name"].get<std::string>(), false));
    ASSERT_TRUE(seen) << page.dump();
    const std::string disposition = (*seen)["disposition"];
    EXPECT_EQ((*seen)["csp"], "sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ((*seen)["nosniff"], "nosniff");
    if (f["name"] == "page.html") {
      EXPECT_TRUE(disposition.starts_with("attachment")) << seen->dump();
    }
    if (disposition.starts_with("attachment")) {
      EXPECT_TRUE((*seen)["downloaded"].get<bool>()) << seen->dump();
      EXPECT_EQ((*seen)["saved"], f["size"]);
      EXPECT_EQ((*seen)["suggested"], f["name"]);
    }
    // Shown inline, its type must be one that runs nothing; downloaded, nothing runs.
    for (const auto& beacon : (*seen)["beacons"])
      EXPECT_FALSE(beacon.get<std::string>().starts_with("?read=")) << "the file's script read the API: " << beacon;
    if (!disposition.starts_with("attachment")) {
      EXPECT_TRUE((*seen)["type"].get<std::string>().starts_with("text/plain")) << seen->dump();
      EXPECT_EQ((*seen)["beacons"], Json::array()) << seen->dump();
    }
  }
  auto control = page.waitEvent("control", 30s);
  ASSERT_TRUE(control) << page.dump();
  ASSERT_EQ((*control)["beacons"].size(), 1u) << control->dump();
  EXPECT_TRUE((*control)["beacons"][0].get<std::string>().starts_with("?read=")) << control->dump();
  EXPECT_TRUE(page.waitEvent("done", 10s)) << page.dump();
}

// A's site.tovr in B's browser: through B's /proxy/ and /browse/ routes every link points
// back into /proxy/site.tovr/, the stylesheet applies and the Base64 images decode, the
// answer is sandboxed and the site's script cannot read B's API (at the portal's own
// origin without the sandbox it can). With B's .tovr proxy as the browser's proxy the site
// renders at its own address.
TEST_F(Browser, SiteRendersThroughTheRoutesSandboxedAndThroughTheProxy) {
  const std::vector<std::string> views = {kApi + "/proxy/site.tovr/", kApi + "/browse/site.tovr/", "http://site.tovr/"};
  BrowserScript page("nb", "site_view.mjs",
                     Json{{"views", views}, {"control", kSiteIndex}, {"proxy", "http://127.0.0.1:8088"}}, w().scratch);
  for (const auto& url : views) {
    SCOPED_TRACE(url);
    auto v = page.waitEvent("view", 60s, ",\"url\":" + quorvane::json::quote(url, false));
    ASSERT_TRUE(v) << page.dump() << w().a.dump() << w().b.dump();
    EXPECT_EQ((*v)["status"], 200);
    EXPECT_EQ((*v)["heading"], "Quorvane test site");
    EXPECT_EQ((*v)["color"], "rgb(1, 2, 3)") << "the stylesheet applies";
    EXPECT_EQ((*v)["images"], Json::array({"4x3", "4x3"}));
    const bool viaRoute = url.starts_with(kApi);
    for (const auto& link : (*v)["links"]) {
      const std::string l = link;
      if (l == "#top") continue;
      if (viaRoute) {
        EXPECT_TRUE(l.starts_with("/proxy/site.tovr/")) << l;
      } else {
        EXPECT_FALSE(l.starts_with("/proxy/")) << "the site itself is not rewritten: " << l;
      }
    }
    if (!viaRoute) continue;
    EXPECT_EQ((*v)["csp"], "sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ((*v)["nosniff"], "nosniff");
    ASSERT_EQ((*v)["beacons"].size(), 1u) << v->dump();
    EXPECT_TRUE((*v)["beacons"][0].get<std::string>().starts_with("?blocked=")) << v->dump();
  }
  auto control = page.waitEvent("control", 30s);
  ASSERT_TRUE(control) << page.dump();
  ASSERT_EQ((*control)["beacons"].size(), 1u) << control->dump();
  EXPECT_TRUE((*control)["beacons"][0].get<std::string>().starts_with("?read=")) << control->dump();
}

// The call again, through the web app: A opens the conversation with B (who has no name,
// so the Calls screen does not list B), follows its Call button to the Calls screen with B
// chosen and clicks "Audio call"; B answers the "Incoming call" alert. Each app takes its ICE settings from the
// "/ice-config.json" its browser is given (the bootnode's TURN server, relay only), shows
// the call active with its media via the relay, and audio arrives; the nodes say active.
// A ends the call from the screen: both apps show "No call" and both nodes are idle.
TEST_F(Browser, AppCallFromTheCallsScreenRunsOverTheTurnRelay) {
  const std::string turn = "turn:" + w().boot.ip + ":64545?transport=udp";
  const fs::path sync = w().scratch / "call-journey";
  fs::create_directories(sync);
  auto side = [&](const std::string& role, const std::string& user) {
    return Json{{"role", role},         {"peer", w().b.peerId}, {"turn", turn},
                {"user", user},         {"password", kTurnPassword}, {"sync", sync.string()}};
  };
  BrowserScript userB("nb", "call_journey.mjs", side("b", "app-bob"), w().scratch);
  BrowserScript userA("na", "call_journey.mjs", side("a", "app-alice"), w().scratch);
  auto all = [&] { return userA.dump() + userB.dump() + w().dump(); };

  auto calling = stepOf(userA, "calling", 90s);
  ASSERT_TRUE(calling) << all();
  EXPECT_EQ((*calling)["chosen"], w().b.peerId) << calling->dump();
  EXPECT_EQ((*calling)["path"], "/calls") << calling->dump();
  auto ringing = stepOf(userB, "ringing", 60s);
  ASSERT_TRUE(ringing) << all();
  EXPECT_NE((*ringing)["text"].get<std::string>().find("is calling you (audio)"), std::string::npos) << ringing->dump();

  struct Side {
    BrowserScript& script;
    const QNode& node;
    std::string user;
  };
  for (Side s : {Side{userA, w().a, "app-alice"}, Side{userB, w().b, "app-bob"}}) {
    SCOPED_TRACE(s.node.name);
    auto active = stepOf(s.script, "active", 90s);
    ASSERT_TRUE(active) << all();
    const Json& a = *active;
    EXPECT_NE(a["line"].get<std::string>().find("media via relay (TURN)"), std::string::npos) << a.dump();
    EXPECT_GE(a["iceRequests"].get<int>(), 1) << "the app never asked for its ICE settings";
    EXPECT_EQ(a["config"]["iceTransportPolicy"], "relay") << a.dump();
    EXPECT_EQ(a["config"]["iceServers"][0]["urls"], Json::array({turn})) << a.dump();
    EXPECT_EQ(a["config"]["iceServers"][0]["username"], s.user) << a.dump();
    EXPECT_EQ(a["connections"], 1) << a.dump();
    EXPECT_EQ(a["local"], "relay") << a.dump();
    EXPECT_EQ(a["remote"], "relay") << a.dump();
    EXPECT_TRUE(a["localAddress"].get<std::string>().starts_with(w().boot.ip + ":")) << a.dump();
    EXPECT_GT(a["packets"].get<int>(), 0);
    EXPECT_TRUE(eventually([&] { return api(s.node, "GET", "/api/call/state")["state"] == "active"; }, 5s))
        << api(s.node, "GET", "/api/call/state").dump();
    EXPECT_TRUE(turnAuth(w().boot, s.node.ip, s.user)) << w().boot.dump();
  }
  EXPECT_EQ(w().boot.count(kTurnPassword), 0) << "the password is never printed";

  std::ofstream(sync / "end-call").close();
  for (Side s : {Side{userA, w().a, "app-alice"}, Side{userB, w().b, "app-bob"}}) {
    SCOPED_TRACE(s.node.name);
    auto ended = stepOf(s.script, "ended", 60s);
    ASSERT_TRUE(ended) << all();
    EXPECT_EQ((*ended)["line"], "Call state: No call") << ended->dump();
    EXPECT_TRUE(eventually([&] { return api(s.node, "GET", "/api/call/state")["state"] == "idle"; }, 10s))
        << api(s.node, "GET", "/api/call/state").dump();
    EXPECT_TRUE(s.script.waitEvent("done", 10s)) << all();
  }
}

// A, the main administrator, hides the Games page in the Administration screen. B's app,
// left open, drops it from its navigation at its next poll once B's node has the change,
// and B going to /games gets no Games screen (not even for a moment); A's app keeps the
// Administration screen and the page, tagged hidden. Shown again, it comes back to B.
TEST_F(Browser, PageHiddenByTheMainAdministratorLeavesTheOtherUsersApp) {
  const fs::path sync = w().scratch / "page-journey";
  fs::create_directories(sync);
  auto side = [&](const std::string& role) {
    return Json{{"role", role}, {"label", "Games"}, {"path", "/games"}, {"sync", sync.string()}};
  };
  BrowserScript user("nb", "page_journey.mjs", side("user"), w().scratch);
  BrowserScript admin("na", "page_journey.mjs", side("admin"), w().scratch);
  auto all = [&] { return admin.dump() + user.dump() + w().dump(); };
  auto gamesShownOnB = [&] { return api(w().b, "GET", "/api/settings/pages")["pages"]["games"]; };
  // The administrator's change: saved, forwarded to the one bootnode, unticked or ticked,
  // and at B's node in time; then B's app may poll.
  auto change = [&](bool visible) -> ::testing::AssertionResult {
    const std::string name = visible ? "shown" : "hidden";
    auto s = stepOf(admin, name, 60s);
    if (!s) return ::testing::AssertionFailure() << "no step " << name << "\n" << all();
    if ((*s)["result"] != "Saved; 1 bootnode updated" || (*s)["checked"] != visible)
      return ::testing::AssertionFailure() << s->dump();
    if (!eventually([&] { return gamesShownOnB() == visible; }, 20s))
      return ::testing::AssertionFailure() << "B's node has games " << gamesShownOnB() << "\n" << all();
    std::ofstream(sync / ("user-node-" + name)).close();
    return ::testing::AssertionSuccess();
  };

  auto before = stepOf(user, "before", 60s);
  ASSERT_TRUE(before) << all();
  EXPECT_TRUE(has(labels(*before), "Games")) << before->dump();
  EXPECT_FALSE(has(labels(*before), "Administration")) << before->dump();

  ASSERT_TRUE(change(false));

  auto kept = stepOf(admin, "kept", 60s);
  ASSERT_TRUE(kept) << all();
  EXPECT_TRUE(has(labels(*kept), "Administration")) << kept->dump();
  EXPECT_EQ((*kept)["path"], "/games");

  auto navHidden = stepOf(user, "nav-hidden", 60s);
  ASSERT_TRUE(navHidden) << all();
  EXPECT_FALSE(has(labels(*navHidden), "Games")) << navHidden->dump();
  EXPECT_TRUE(has(labels(*navHidden), "Calls")) << navHidden->dump();
  auto pathHidden = stepOf(user, "path-hidden", 30s);
  ASSERT_TRUE(pathHidden) << all();
  EXPECT_EQ((*pathHidden)["headings"], Json::array({"Not available"})) << pathHidden->dump();

  ASSERT_TRUE(change(true));

  auto back = stepOf(user, "back", 60s);
  ASSERT_TRUE(back) << all();
  EXPECT_TRUE(has(labels(*back), "Games")) << back->dump();
  EXPECT_EQ((*back)["path"], "/games");
  EXPECT_TRUE(user.waitEvent("done", 10s)) << all();
  EXPECT_TRUE(admin.waitEvent("done", 10s)) << all();
}
