// Call signalling between real nodes: a bootnode on segments 1 and 2, A and B on segment 1,
// C on segment 2 (it reaches A only through the bootnode), and the test peer T on
// segment 1. Each node's event stream is read with `curl -N`, as the web app's event
// source would.
#include <future>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const std::string kApi = "http://127.0.0.1:8080";

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

HttpAnswer postRaw(const QNode& n, const std::string& path, const std::string& body) {
  return http(n.name, "POST", kApi + path, body);
}
Json post(const QNode& n, const std::string& path, const Json& body = Json::object()) {
  auto v = quorvane::json::parse(postRaw(n, path, quorvane::json::compact(body)).body);
  return v ? *v : Json();
}
std::string state(const QNode& n) {
  auto v = quorvane::json::parse(http(n.name, "GET", kApi + "/api/call/state").body);
  return v ? v->value("state", "") : "";
}

// One open event stream of a node.
struct Events {
  std::unique_ptr<Proc> curl;
  Events(const QNode& n, const std::string& tag)
      : curl(std::make_unique<Proc>(tag, n.name, std::vector<std::string>{"curl", "-sN", kApi + "/api/call/signals"})) {
    EXPECT_TRUE(curl->wait_line("data: {\"state\":\"idle\",\"type\":\"state\"}", 10s)) << tag;
  }
  bool saw(const std::string& needle, std::chrono::milliseconds t = 15s) { return curl->wait_line(needle, t).has_value(); }
  int count(const std::string& needle) { return curl->count(needle); }
};

std::string signal(const std::string& type, const std::string& from, const std::string& to, const std::string& id,
                   const std::string& extra = "") {
  return "{\"type\":\"" + type + "\",\"from\":\"" + from + "\",\"from_domain\":\"tee\",\"to\":\"" + to +
         "\",\"call_id\":\"" + id + "\"" + extra + ",\"timestamp\":1}";
}

}  // namespace

TEST(Calls, SignallingRelayPrivacyAndForgedSignals) {
  Net net;
  auto scratch = scratch_dir("calls_signalling");
  QNode boot = makeQNode(net, scratch, "boot", 0x06, 1, 2, true, {2});
  QNode a = makeQNode(net, scratch, "na", 0x61, 1, 11);
  QNode b = makeQNode(net, scratch, "nb", 0x62, 1, 12);
  QNode c = makeQNode(net, scratch, "nc", 0x63, 2, 13);
  net.add_host("tp");
  net.attach("tp", 1, 20);
  giveName(a, "alice");
  giveName(b, "bob");
  giveName(c, "carol");
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  const std::string bootOn2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;
  a.start(boot.addr());
  b.start(boot.addr());
  c.start(bootOn2);
  for (auto* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("[WEB BROWSER] Web interface available at")) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << n->dump();
  }
  auto dump = [&] { return boot.dump() + a.dump() + b.dump() + c.dump(); };
  EXPECT_EQ(boot.count("[TURN]"), 0) << "a bootnode without a public IP starts no TURN server";

  // ---- Routes without a call.
  EXPECT_EQ(http(a.name, "GET", kApi + "/api/call/state").body, "{\"state\":\"idle\"}\n");
  EXPECT_EQ(http(a.name, "GET", kApi + "/api/call/initiate").status, 405);
  EXPECT_EQ(postRaw(a, "/api/call/sdp", "nope").status, 400);
  EXPECT_EQ(post(a, "/api/call/end"), Json({{"success", true}}));

  // ---- A calls B directly: every signal arrives as it was sent.
  Events ea(a, "ea"), eb(b, "eb"), eb2(b, "eb2");
  Json init = post(a, "/api/call/initiate", Json{{"peer_id", b.peerId}, {"domain", "bob"}, {"call_type", "video"}});
  ASSERT_EQ(init.value("success", false), true) << init << dump();
  const std::string id = init["call_id"];
  ASSERT_TRUE(eb.saw("\"type\":\"call_request\"")) << dump();
  ASSERT_TRUE(eb2.saw("\"type\":\"call_request\""));
  EXPECT_TRUE(eb.saw("\"from\":\"" + a.peerId + "\",\"from_domain\":\"alice\",\"to\":\"" + b.peerId + "\",\"call_id\":\"" +
                     id + "\",\"call_type\":\"video\""));
  EXPECT_EQ(state(b), "ringing");
  EXPECT_EQ(post(a, "/api/call/accept"), Json({{"success", false}, {"error", "no incoming call to accept"}}));
  EXPECT_EQ(post(b, "/api/call/accept"), Json({{"success", true}}));
  ASSERT_TRUE(ea.saw("\"type\":\"call_accepted\"")) << dump();
  const std::string sdp = "v=0\r\no=- 1 2 IN IP4 198.18.1.11\r\ns=-\r\n";
  EXPECT_EQ(post(a, "/api/call/sdp", Json{{"type", "offer"}, {"sdp", sdp}}), Json({{"success", true}}));
  EXPECT_TRUE(eb.saw("\"sdp\":\"v=0\\r\\no=- 1 2 IN IP4 198.18.1.11\\r\\ns=-\\r\\n\"")) << dump();
  EXPECT_EQ(post(b, "/api/call/sdp", Json{{"type", "answer"}, {"sdp", sdp}}), Json({{"success", true}}));
  EXPECT_TRUE(ea.saw("\"type\":\"sdp_answer\""));
  const std::string cand = R"({"candidate":"candidate:1 1 udp 2122 198.18.1.11 5000 typ host","sdpMid":"0"})";
  EXPECT_EQ(post(a, "/api/call/ice", Json{{"candidate", cand}}), Json({{"success", true}}));
  EXPECT_TRUE(eb.saw(quorvane::json::quote(cand)));
  EXPECT_TRUE(b.waitLine("[CALL] ICE candidate incoming: host (local)"));
  post(a, "/api/call/active");
  post(b, "/api/call/active");
  auto st = quorvane::json::parse(http(b.name, "GET", kApi + "/api/call/state").body).value();
  EXPECT_EQ(st["state"], "active");
  EXPECT_EQ(st["call"]["call_id"], id);
  EXPECT_EQ(st["call"]["is_initiator"], false);
  EXPECT_TRUE(st["call"]["start_time"].is_number_integer());
  eb2.curl->kill();  // one stream gone, the other still hears
  EXPECT_EQ(post(a, "/api/call/end"), Json({{"success", true}}));
  EXPECT_TRUE(eb.saw("\"type\":\"call_end\""));
  EXPECT_TRUE(eventually([&] { return state(b) == "idle"; }, 5s));
  EXPECT_EQ(state(a), "idle");

  // ---- C reaches A only through the bootnode.
  Events ec(c, "ec");
  init = post(c, "/api/call/initiate", Json{{"peer_id", a.peerId}, {"domain", "alice"}});
  ASSERT_EQ(init.value("success", false), true) << init << dump();
  EXPECT_TRUE(ea.saw("\"from\":\"" + c.peerId + "\"")) << dump();
  EXPECT_TRUE(boot.waitLine("[CALL RELAY] Successfully relayed call signal"));
  EXPECT_EQ(post(a, "/api/call/reject", Json::object()), Json({{"success", true}}));
  EXPECT_TRUE(ec.saw("\"type\":\"call_rejected\"")) << dump();
  EXPECT_TRUE(eventually([&] { return state(c) == "idle"; }, 5s));

  // ---- B blocks calls: A hears "call_rejected" without a reason, B hears nothing.
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingCalls", true}}).value("success", false), true);
  const int bEvents = eb.count("data: ");
  init = post(a, "/api/call/initiate", Json{{"peer_id", b.peerId}, {"domain", "bob"}});
  ASSERT_EQ(init.value("success", false), true) << init;
  EXPECT_TRUE(b.waitLine("[CALL BLOCKED] Call from alice blocked by privacy settings")) << b.dump();
  EXPECT_TRUE(eventually([&] { return ea.count("\"type\":\"call_rejected\"") == 1; }, 10s));
  EXPECT_TRUE(eventually([&] { return state(a) == "idle"; }, 5s));
  EXPECT_EQ(eb.count("data: "), bEvents);
  EXPECT_EQ(state(b), "idle");
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingCalls", false}}).value("success", false), true);

  // ---- The test peer T calls B with repeated, stray and forged signals.
  const std::string t = identity(0x71).first;
  const std::string t2 = identity(0x72).first;
  auto tcall = [&](unsigned char seed, std::vector<Json> script) {
    script.insert(script.begin(), Json{{"op", "connect"}, {"addr", b.addr()}});
    return runTestpeer("tp", seed, scratch, script);
  };
  auto push = [&](const std::string& payload) {
    return Json{{"op", "push"}, {"peer", b.peerId}, {"protocol", "/quorvane/call/1.0.0"}, {"payload", payload + "\n"}};
  };
  const int rings = eb.count("\"type\":\"call_request\"");
  tcall(0x71, {push(signal("call_request", t, b.peerId, "tcall")), Json{{"op", "sleep"}, {"ms", 300}},
               push(signal("call_request", t, b.peerId, "tcall"))});
  EXPECT_TRUE(eventually([&] { return state(b) == "ringing"; }, 5s)) << b.dump();
  EXPECT_TRUE(eventually([&] { return eb.count("\"type\":\"call_request\"") == rings + 1; }, 5s));
  EXPECT_EQ(b.count("busy (existing call"), 0);
  tcall(0x72, {push(signal("call_end", t2, b.peerId, "tcall"))});
  tcall(0x71, {push(signal("call_end", a.peerId, b.peerId, "tcall"))});
  EXPECT_TRUE(b.waitLine("signal names another sender"));
  EXPECT_EQ(state(b), "ringing");
  // T has gone by now, so the acceptance cannot reach it; the call is accepted all the same.
  post(b, "/api/call/accept");
  EXPECT_EQ(state(b), "connecting");
  post(b, "/api/call/active");
  tcall(0x71, {push(signal("call_accepted", t, b.peerId, "tcall"))});
  EXPECT_TRUE(b.waitLine("[CALL] Ignoring call_accepted for active call tcall"));
  EXPECT_EQ(state(b), "active");
  tcall(0x71, {push(signal("call_end", t, b.peerId, "tcall"))});
  EXPECT_TRUE(eventually([&] { return state(b) == "idle"; }, 5s));

  // ---- The bootnode forwards only what its sender wrote.
  auto relay = [&](const std::string& payload) {
    auto out = runTestpeer("tp", 0x71, scratch,
                           {Json{{"op", "connect"}, {"addr", boot.addr()}},
                            Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", "/quorvane/callrelay/1.0.0"},
                                 {"payload", payload + "\n"}}});
    return out.size() == 2 ? quorvane::json::parse(out[1].value("reply", "")).value_or(Json()) : Json();
  };
  const int relayed = boot.count("[CALL RELAY] Successfully relayed call signal");
  EXPECT_EQ(relay("{\"target_peer_id\":\"" + b.peerId + "\",\"signal\":" + signal("call_request", a.peerId, b.peerId, "f") +
                  "}")
                .value("success", true),
            false);
  EXPECT_EQ(relay("not json").value("success", true), false);
  EXPECT_EQ(boot.count("[CALL RELAY] Successfully relayed call signal"), relayed);
  EXPECT_EQ(state(b), "idle");

  // ---- Nobody answers: the caller gives up past 30 s, the callee stops ringing past 45 s.
  init = post(a, "/api/call/initiate", Json{{"peer_id", b.peerId}, {"domain", "bob"}});
  ASSERT_EQ(init.value("success", false), true) << init;
  const auto rang = Clock::now();
  // Each side's give-up is timed as its event arrives, while the churn below goes on (on a
  // slow machine the churn alone can outlast the caller's 30 s).
  auto gaveUp = [&](Events& e, std::chrono::seconds within) {
    return std::async(std::launch::async, [&e, within, rang]() -> std::optional<Clock::duration> {
      if (!e.saw("\"reason\":\"timeout\"", within)) return std::nullopt;
      return Clock::now() - rang;
    });
  };
  auto callerTimeout = gaveUp(ea, 40s);
  auto calleeTimeout = gaveUp(eb, 60s);
  // Meanwhile C's portal takes 1,200 event streams in rounds of 100, each round opened
  // and dropped at once (past the portal's 1,024 threads): after each its thread count
  // comes back near where it started, and the state route still answers.
  {
    const std::string churn = R"(import socket, sys
socks = []
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    s.sendall(b"GET /api/call/signals HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    socks.append(s)
for s in socks:
    s.recv(64)
for s in socks:
    s.close()
print("round", flush=True)
)";
    writeFile(scratch / "churn.py", churn);
    const long before = figuresOf(c.proc->pid()).threads;
    for (int round = 0; round < 12; ++round) {
      auto r = run({"ip", "netns", "exec", c.name, "python3", (scratch / "churn.py").string()}, 30s);
      ASSERT_NE(r.out.find("round"), std::string::npos) << r.out;
      EXPECT_TRUE(eventually([&] { return figuresOf(c.proc->pid()).threads <= before + 8; }, 5s))
          << "round " << round << ": " << figuresOf(c.proc->pid()).threads << " threads, " << before << " before";
    }
    EXPECT_EQ(state(c), "idle");
  }
  const auto callerGaveUp = callerTimeout.get();
  ASSERT_TRUE(callerGaveUp) << a.dump();
  EXPECT_GT(*callerGaveUp, 30s);
  EXPECT_LT(*callerGaveUp, 36s);
  EXPECT_EQ(state(a), "idle");
  const auto calleeGaveUp = calleeTimeout.get();
  ASSERT_TRUE(calleeGaveUp) << b.dump();
  EXPECT_GT(*calleeGaveUp, 45s);
  EXPECT_LT(*calleeGaveUp, 51s);
  EXPECT_EQ(state(b), "idle");
  EXPECT_TRUE(b.waitLine("[CALL] Cleaning up stale call (state: ringing, age: "));

  // ---- Without the bootnode C's signals to A fail on both paths, within the deadline.
  init = post(c, "/api/call/initiate", Json{{"peer_id", a.peerId}, {"domain", "alice"}});
  ASSERT_EQ(init.value("success", false), true) << init;
  boot.proc->kill();
  auto start = Clock::now();
  Json failed = post(c, "/api/call/sdp", Json{{"type", "offer"}, {"sdp", "v=0"}});
  EXPECT_LT(Clock::now() - start, 35s);
  EXPECT_EQ(failed.value("success", true), false);
  const std::string err = failed.value("error", "");
  EXPECT_TRUE(err.starts_with("failed to send call signal: direct: ")) << err;
  EXPECT_NE(err.find(", relay: "), std::string::npos) << err;
}
