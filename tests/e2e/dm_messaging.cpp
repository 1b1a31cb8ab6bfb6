// Direct messages between real nodes: a bootnode on segments 1 and 2, A and B on segment 1,
// C on segment 2 (it reaches A and B only through the bootnode), and the test peer T.
// A message counts as sent only once the receiver stored it; the scenarios check that
// against the receivers' conversation files, also while receivers and the bootnode are
// killed at random moments.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

const std::string kApi = "http://127.0.0.1:8080";

void giveName(const QNode& n, const std::string& name) {
  writeFile(n.data() / "mydomain.json", quorvane::json::compact(Json{{"domain", name + ".tovr"}, {"peer_id", n.peerId}}));
}

Json postRaw(const QNode& n, const std::string& path, const std::string& body) {
  auto a = http(n.name, "POST", kApi + path, body);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json{{"status", a.status}, {"raw", a.body}};
}
Json post(const QNode& n, const std::string& path, const Json& body) {
  return postRaw(n, path, quorvane::json::compact(body));
}
Json get(const QNode& n, const std::string& path) {
  auto v = quorvane::json::parse(http(n.name, "GET", kApi + path).body);
  return v ? *v : Json();
}

Json send(const QNode& from, const QNode& to, const std::string& text) {
  return post(from, "/api/message/dm", Json{{"peer", to.peerId}, {"text", text}});
}

fs::path convFile(const QNode& owner, const QNode& peer) { return owner.data() / "dm" / (peer.peerId + ".json"); }
Json conversation(const QNode& owner, const QNode& peer) { return readJson(convFile(owner, peer)); }

std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& m : list) out.push_back(m.value("message", ""));
  return out;
}

void startAll(QNode& boot, std::vector<QNode*> nodes, const std::map<std::string, std::string>& bootstrap) {
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  // One after another, each once the one before it has registered: a node learns the
  // addresses of those registered before it from its own registration, so A knows B's
  // from the start (later ones come only with the bootnode's next push).
  for (auto* n : nodes) {
    // C runs the interactive console (its portal serves all the same).
    n->start(bootstrap.at(n->name), /*console=*/n->name == "nc");
    ASSERT_TRUE(n->waitLine("[WEB BROWSER] Web interface available at")) << n->dump();
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << n->dump();
  }
}

struct Network {
  Net net;
  fs::path scratch;
  QNode boot, a, b, c;
  std::string bootOnSegment2;
  std::map<std::string, std::string> bootstrap;

  explicit Network(const std::string& name) : scratch(scratch_dir(name)) {
    boot = makeQNode(net, scratch, "boot", 0x05, 1, 2, true, {2});
    a = makeQNode(net, scratch, "na", 0x51, 1, 11);
    b = makeQNode(net, scratch, "nb", 0x52, 1, 12);
    c = makeQNode(net, scratch, "nc", 0x53, 2, 13);
    giveName(a, "alice");
    giveName(b, "bob");
    giveName(c, "carol");
    bootOnSegment2 = "/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId;
    bootstrap = {{"na", boot.addr()}, {"nb", boot.addr()}, {"nc", bootOnSegment2}};
  }
  std::string dump() const { return boot.dump() + a.dump() + b.dump() + c.dump(); }
};

}  // namespace

TEST(DirectMessages, DeliveryRelayPrivacyEditsAndForgedInput) {
  Network w("dm_messaging");
  QNode &boot = w.boot, &a = w.a, &b = w.b, &c = w.c;
  startAll(boot, {&b, &a, &c}, w.bootstrap);
  if (HasFatalFailure()) return;
  const std::string relayFromA = "[RELAY] Relaying message from " + shortId(a.peerId);

  // ---- Direct: stored before "sent", pending until accepted, then read.
  ASSERT_EQ(send(a, b, "hello bob"), Json({{"success", true}})) << w.dump();
  Json poll = post(b, "/api/message/poll", Json{{"peer", a.peerId}});
  ASSERT_EQ(poll["messages"].size(), 1u) << poll;
  EXPECT_EQ(poll["messages"][0]["nick"], "alice");
  EXPECT_EQ(poll["messages"][0]["from"], a.peerId);
  EXPECT_EQ(mode(convFile(b, a)), 0600u);
  Json stored = conversation(b, a);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].contains("edited"));
  EXPECT_FALSE(stored[0].contains("deleted"));
  EXPECT_EQ(readJson(a.data() / "accepted_peers.json"), Json::array({b.peerId}));

  const int relayedBefore = boot.count(relayFromA);
  ASSERT_EQ(send(a, b, "second"), Json({{"success", true}}));
  EXPECT_EQ(boot.count(relayFromA), relayedBefore) << "a connected peer is reached directly";

  Json pending = get(b, "/api/dm/pending");
  ASSERT_EQ(pending["pending"].size(), 1u) << pending;
  EXPECT_EQ(pending["pending"][0]["peer_id"], a.peerId);
  Json notes = get(b, "/api/dm/notifications");
  ASSERT_EQ(notes["notifications"].size(), 1u) << notes;
  EXPECT_EQ(notes["notifications"][0]["is_pending"], true);
  EXPECT_EQ(notes["notifications"][0]["unread_count"], 2);
  EXPECT_EQ(post(b, "/api/dm/accept", Json{{"peer_id", a.peerId}}), Json({{"success", true}}));
  EXPECT_TRUE(get(b, "/api/dm/pending")["pending"].is_null());
  EXPECT_EQ(get(b, "/api/dm/notifications")["notifications"][0]["is_pending"], false);
  EXPECT_EQ(post(b, "/api/dm/mark-read", Json{{"peer_id", a.peerId}}), Json({{"success", true}}));
  EXPECT_TRUE(get(b, "/api/dm/notifications")["notifications"].is_null());

  // ---- Relay: C cannot reach A but through the bootnode; A stores it once, from C.
  ASSERT_EQ(send(c, a, "via the bootnode"), Json({{"success", true}})) << w.dump();
  EXPECT_TRUE(boot.waitLine("[RELAY] Relaying message from " + shortId(c.peerId), 5s)) << boot.dump();
  Json fromC = conversation(a, c);
  ASSERT_EQ(texts(fromC), std::vector<std::string>{"via the bootnode"}) << fromC;
  EXPECT_EQ(fromC[0]["from"], c.peerId);

  // The console's dm: a peer ID is used at once, a name is looked up first.
  c.command("dm " + a.peerId + " typed at the console");
  EXPECT_TRUE(c.waitLine("Sent DM to " + a.peerId + " (" + a.peerId + ")", 15s)) << c.dump();
  c.command("dm nobody hello");
  EXPECT_TRUE(c.waitLine("Resolve error: domain not found: nobody.tovr")) << c.dump();
  EXPECT_EQ(texts(conversation(a, c)), (std::vector<std::string>{"via the bootnode", "typed at the console"}));

  // ---- Edits: directly to B, and from C to A through the relay.
  EXPECT_EQ(post(a, "/api/dm/edit-message", Json{{"peer_id", b.peerId}, {"message_index", 0}, {"new_text", "hi bob"}}),
            Json({{"success", true}}));
  EXPECT_TRUE(eventually([&] { return conversation(b, a)[0].value("message", "") == "hi bob"; }, 10s)) << w.dump();
  EXPECT_EQ(conversation(b, a)[0]["edited"], true);
  EXPECT_EQ(post(a, "/api/dm/delete-message", Json{{"peer_id", b.peerId}, {"message_index", 1}}),
            Json({{"success", true}}));
  EXPECT_TRUE(eventually([&] { return conversation(b, a)[1].value("deleted", false); }, 10s)) << w.dump();
  EXPECT_EQ(post(c, "/api/dm/edit-message", Json{{"peer_id", a.peerId}, {"message_index", 0}, {"new_text", "edited"}}),
            Json({{"success", true}}));
  EXPECT_TRUE(eventually([&] { return conversation(a, c)[0].value("message", "") == "edited"; }, 15s)) << w.dump();
  const Json notFound = {{"success", false}, {"error", "message not found"}};
  EXPECT_EQ(post(a, "/api/dm/edit-message", Json{{"peer_id", b.peerId}, {"message_index", -1}, {"new_text", "x"}}),
            notFound);
  EXPECT_EQ(post(a, "/api/dm/delete-message", Json{{"peer_id", b.peerId}, {"message_index", 2}}), notFound);
  EXPECT_EQ(post(a, "/api/dm/edit-message", Json{{"peer_id", c.peerId}, {"message_index", 0}, {"new_text", "x"}}),
            Json({{"success", false}, {"error", "can only edit your own messages"}}));

  // ---- Privacy: B accepts only C. The refusal reaches A; the author of a relayed message
  // is judged, not the bootnode.
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingMessages", true}, {"allowedMessagePeers", {c.peerId}}}),
            Json({{"success", true}}));
  Json refused = send(a, b, "blocked?");
  EXPECT_EQ(refused["success"], false);
  EXPECT_NE(refused.value("error", "").find("blocked by privacy settings"), std::string::npos) << refused;
  EXPECT_EQ(conversation(b, a).size(), 2u);
  EXPECT_EQ(texts(conversation(a, b)), (std::vector<std::string>{"hi bob", ""}));
  EXPECT_EQ(send(c, b, "carol to bob"), Json({{"success", true}})) << w.dump();
  EXPECT_EQ(texts(conversation(b, c)), std::vector<std::string>{"carol to bob"});
  ASSERT_TRUE(eventually([&] { return get(a, "/api/privacy/network")["privacy"].contains(b.peerId); }, 15s))
      << w.dump();
  Json record = get(a, "/api/privacy/network")["privacy"][b.peerId];
  EXPECT_EQ(record["blockIncomingMessages"], true);
  EXPECT_EQ(record["allowedMessagePeers"], Json::array({c.peerId}));
  EXPECT_EQ(post(a, "/api/privacy/check-peer", Json{{"peerId", b.peerId}}), Json({{"success", true}, {"allowed", false}}));
  ASSERT_EQ(post(b, "/api/privacy", Json{{"blockIncomingMessages", true}, {"allowedMessagePeers", {boot.peerId}}}),
            Json({{"success", true}}));
  EXPECT_EQ(send(c, b, "refused now")["success"], false);
  EXPECT_EQ(conversation(b, c).size(), 1u);
  EXPECT_EQ(http("nb", "PUT", kApi + "/api/privacy", "{}").status, 405);

  // Settings survive a restart; {} clears them.
  b.proc->stop();
  b.start(w.bootstrap.at("nb"));
  ASSERT_TRUE(b.waitLine("Portal running at")) << b.dump();
  EXPECT_EQ(get(b, "/api/privacy")["allowedMessagePeers"], Json::array({boot.peerId}));
  EXPECT_EQ(postRaw(b, "/api/privacy", "{}"), Json({{"success", true}}));
  EXPECT_EQ(get(b, "/api/privacy")["blockIncomingMessages"], false);
  ASSERT_TRUE(b.waitLine("[PEER REGISTRY] Successfully registered with bootnode")) << b.dump();

  // ---- Forged and malformed input from the test peer T.
  const auto [tId, tKey] = identity(0x5f);
  (void)tKey;
  w.net.add_host("nt");
  (void)w.net.attach("nt", 1, 30);
  auto dm = [](const std::string& from, const std::string& text, const std::string& id = "") {
    Json p = {{"from", from}, {"nick", "mallory"}, {"message", text}};
    if (!id.empty()) p["id"] = id;
    return quorvane::json::compact(p) + "\n";
  };
  auto req = [&](const QNode& to, const char* protocol, const std::string& payload) {
    return Json{{"op", "request"}, {"peer", to.peerId}, {"protocol", protocol}, {"payload", payload}};
  };
  const size_t aToB = conversation(b, a).size();
  auto out = runTestpeer(
      "nt", 0x5f, w.scratch,
      {Json{{"op", "connect"}, {"addr", b.addr()}}, Json{{"op", "connect"}, {"addr", boot.addr()}},
       req(b, "/quorvane/dm/1.0.0", dm(a.peerId, "forged as A")),
       req(boot, "/quorvane/relay/1.0.0",
           quorvane::json::compact(Json{{"target_peer_id", b.peerId}, {"from", a.peerId}, {"nick", "x"},
                                        {"message", "relayed by T"}}) + "\n"),
       req(b, "/quorvane/dm/1.0.0", dm(tId, "twice", "0d4c9a8e-2f1b-4c3d-9e8f-7a6b5c4d3e2f")),
       req(b, "/quorvane/dm/1.0.0", dm(tId, "twice", "0d4c9a8e-2f1b-4c3d-9e8f-7a6b5c4d3e2f")),
       req(b, "/quorvane/dm/1.0.0", dm("../../escape", "bad from")),
       req(b, "/quorvane/dm-edit/1.0.0",
           quorvane::json::compact(Json{{"from", a.peerId}, {"action", "edit"}, {"message_index", 0},
                                        {"new_text", "forged edit"}})),
       req(boot, "/quorvane/relay-dm-edit/1.0.0",
           quorvane::json::compact(Json{{"target_peer_id", b.peerId},
                                        {"payload", {{"from", a.peerId}, {"action", "delete"}, {"message_index", 0}}}})),
       req(b, "/quorvane/dm/1.0.0", "{not json"),
       Json{{"op", "endless"}, {"peer", b.peerId}, {"protocol", "/quorvane/dm/1.0.0"}, {"prefix", "{\"message\":\""},
            {"bytes", 1200000}},
       req(b, "/quorvane/dm-edit/1.0.0",
           quorvane::json::compact(Json{{"from", tId}, {"action", "edit"}, {"message_index", "zero"}})),
       req(b, "/quorvane/dm/1.0.0", dm(tId, "after the bad ones")),
       req(boot, "/quorvane/privacy-update/1.0.0",
           quorvane::json::compact(Json{{"peerId", a.peerId}, {"blockIncomingMessages", true}})),
       req(a, "/quorvane/privacy-gossip/1.0.0",
           quorvane::json::compact(Json{{"peerId", "12D3KooWfake"}, {"blockIncomingMessages", true}}))},
      90s);
  ASSERT_EQ(out.size(), 15u) << w.dump();
  auto reply = [&](std::size_t i) {
    auto v = quorvane::json::parse(out[i].value("reply", ""));
    return v ? *v : Json();
  };
  EXPECT_EQ(reply(2), Json({{"success", false}, {"error", "invalid sender"}}));
  EXPECT_EQ(reply(3), Json({{"success", true}})) << out[3];
  EXPECT_EQ(reply(4), Json({{"success", true}}));
  EXPECT_EQ(reply(5), Json({{"success", true}}));
  EXPECT_EQ(reply(6), Json({{"success", false}, {"error", "invalid sender"}}));
  EXPECT_EQ(reply(9)["success"], false);
  EXPECT_EQ(out[10]["closed"], true) << out[10];
  EXPECT_EQ(reply(12), Json({{"success", true}}));
  EXPECT_EQ(reply(13), Json({{"success", true}}));
  EXPECT_EQ(conversation(b, a).size(), aToB);
  EXPECT_EQ(conversation(b, a)[0]["message"], "hi bob") << "forged edits change nothing";
  EXPECT_EQ(texts(readJson(b.data() / "dm" / (tId + ".json"))),
            (std::vector<std::string>{"relayed by T", "twice", "after the bad ones"}));
  EXPECT_FALSE(fs::exists(b.base / "escape.json"));
  EXPECT_FALSE(fs::exists(b.data() / "escape.json"));
  ASSERT_TRUE(eventually([&] { return get(a, "/api/privacy/network")["privacy"].contains(tId); }, 10s)) << w.dump();
  EXPECT_EQ(get(a, "/api/privacy/network")["privacy"][tId]["peerId"], tId);
  EXPECT_FALSE(get(a, "/api/privacy/network")["privacy"].contains("12D3KooWfake"));
  EXPECT_EQ(post(a, "/api/privacy/check-peer", Json{{"peerId", a.peerId}}), Json({{"success", true}, {"allowed", true}}));

  // Route bodies that are not JSON change nothing.
  const Json invalid = {{"success", false}, {"error", "invalid request"}};
  EXPECT_EQ(postRaw(a, "/api/message/dm", "not json"), invalid);
  EXPECT_EQ(postRaw(a, "/api/dm/accept", "[1]"), invalid);
  EXPECT_EQ(postRaw(a, "/api/dm/edit-message", R"({"peer_id":"x","message_index":"0"})"), invalid);
  EXPECT_EQ(postRaw(a, "/api/privacy", "not json")["success"], false);
  EXPECT_EQ(texts(conversation(a, b)), (std::vector<std::string>{"hi bob", ""}));

  // ---- A save that fails is a failed send.
  fs::remove(convFile(b, a));
  fs::create_directories(convFile(b, a));
  Json failedSave = send(a, b, "no room for this");
  EXPECT_EQ(failedSave["success"], false) << failedSave;
  EXPECT_NE(failedSave.value("error", "").find("failed to store message"), std::string::npos) << failedSave;
  EXPECT_TRUE(b.waitLine("[DM ERROR] Failed to save conversation with " + shortId(a.peerId), 5s)) << b.dump();
  EXPECT_EQ(conversation(a, b).size(), 2u);
  fs::remove_all(convFile(b, a));

  // ---- Unreachable receivers: the send fails, and nothing is recorded.
  EXPECT_EQ(send(a, b, "before the link goes"), Json({{"success", true}})) << w.dump();
  w.net.set_link("nb", 1, false);
  Json cut = send(c, b, "link down");
  EXPECT_EQ(cut["success"], false);
  EXPECT_NE(cut.value("error", "").find("failed to reach target peer"), std::string::npos) << cut;
  w.net.set_link("nb", 1, true);

  ASSERT_EQ(::kill(b.proc->pid(), SIGSTOP), 0);
  // The send takes the whole 10 s, as long as the client waits: it never answers success.
  EXPECT_NE(send(a, b, "stopped").value("success", false), true);
  ASSERT_EQ(::kill(b.proc->pid(), SIGCONT), 0);

  b.proc->kill();
  auto t0 = Clock::now();
  Json dead = send(a, b, "to the dead");
  EXPECT_LT(Clock::now() - t0, 11s);
  EXPECT_EQ(dead["success"], false);
  EXPECT_TRUE(dead.value("error", "").starts_with("failed to send message: direct: ")) << dead;
  EXPECT_EQ(texts(conversation(a, b)), (std::vector<std::string>{"hi bob", "", "before the link goes"}));
}

// Sends while the receiver, or the bootnode of a relayed pair, dies and comes back: every
// send answered success is in the receiver's file, the sender's copy holds exactly those,
// and nothing is stored twice. Smaller than a soak test: 60 messages per pair, 2 restarts.
TEST(DirectMessages, SuccessMeansStoredWhileReceiversAndTheBootnodeRestart) {
  Network w("dm_restarts");
  QNode &boot = w.boot, &a = w.a, &b = w.b, &c = w.c;
  startAll(boot, {&b, &a, &c}, w.bootstrap);
  if (HasFatalFailure()) return;
  ASSERT_EQ(send(a, b, "warm-up"), Json({{"success", true}})) << w.dump();
  ASSERT_EQ(send(c, a, "warm-up"), Json({{"success", true}})) << w.dump();

  constexpr int kMessages = 60;
  constexpr int kRestarts = 2;
  // One sending pair and the process killed under it: messages go out 4 at a time; the
  // victim is SIGKILLed at random points of the run, with sends in flight, and started
  // again. Between a kill and the restart's readiness no new send begins, so every
  // failure is a send that was under way when the process died.
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool up = true;
    std::atomic<int> next{0};
    std::set<std::string> ok, failed;
  };
  auto sender = [&](const QNode& from, const QNode& to, const std::string& tag, Run& run) {
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k)
      clients.emplace_back([&] {
        for (;;) {
          {
            std::unique_lock lock(run.mu);
            run.cv.wait_for(lock, 40s, [&] { return run.up; });
          }
          int i = run.next++;
          if (i >= kMessages) return;
          std::string text = tag + "-" + std::to_string(i);
          bool success = send(from, to, text).value("success", false);
          std::lock_guard lock(run.mu);
          (success ? run.ok : run.failed).insert(text);
        }
      });
    for (auto& t : clients) t.join();
  };
  // Ready again: a restarted receiver is registered with the bootnode; after a restarted
  // bootnode, the relayed pair's sender has re-registered (or its monitor never noticed
  // the loss, because a send had dialled the bootnode again first). Pacing only: a send
  // made before that simply fails.
  auto ready = [&](QNode& victim, int senderBefore) {
    if (!victim.bootnode) return victim.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s);
    return eventually([&] { return c.count("[BOOTNODE MONITOR] Re-registered with bootnode") > senderBefore; }, 10s);
  };
  auto restarter = [&](QNode& victim, Run& run, unsigned seed) {
    std::mt19937 rng(seed);
    for (int r = 0; r < kRestarts; ++r) {
      const int at = kMessages * r / kRestarts + 5 + static_cast<int>(rng() % (kMessages / kRestarts - 10));
      while (run.next < at) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      victim.proc->kill();
      {
        std::lock_guard lock(run.mu);
        run.up = false;
      }
      const int senderBefore = c.count("[BOOTNODE MONITOR] Re-registered with bootnode");
      victim.start(victim.bootnode ? "" : w.bootstrap.at(victim.name));
      (void)ready(victim, senderBefore);
      {
        std::lock_guard lock(run.mu);
        run.up = true;
      }
      run.cv.notify_all();
    }
  };

  Run ab, ca;
  std::thread killB([&] { restarter(b, ab, 7); });
  std::thread killBoot([&] { restarter(boot, ca, 11); });
  std::thread sendAB([&] { sender(a, b, "ab", ab); });
  std::thread sendCA([&] { sender(c, a, "ca", ca); });
  sendAB.join();
  sendCA.join();
  killB.join();
  killBoot.join();

  auto check = [&](const QNode& from, const QNode& to, const std::string& tag, Run& out) {
    std::multiset<std::string> received;
    for (const auto& t : texts(conversation(to, from)))
      if (t.starts_with(tag + "-")) received.insert(t);
    std::multiset<std::string> sent;
    for (const auto& t : texts(conversation(from, to)))
      if (t.starts_with(tag + "-")) sent.insert(t);
    int duplicates = 0, extras = 0;
    for (const auto& t : std::set<std::string>(received.begin(), received.end())) {
      if (received.count(t) > 1) ++duplicates;
      if (!out.ok.contains(t)) ++extras;
    }
    for (const auto& t : out.ok) EXPECT_EQ(received.count(t), 1u) << t << " answered success but is not stored once";
    EXPECT_EQ(sent, std::multiset<std::string>(out.ok.begin(), out.ok.end()));
    EXPECT_EQ(duplicates, 0);
    std::cout << "[" << tag << "] sent " << kMessages << ", success " << out.ok.size() << ", failed "
              << out.failed.size() << ", duplicates " << duplicates << ", stored despite a failure " << extras
              << std::endl;
  };
  check(a, b, "ab", ab);
  check(c, a, "ca", ca);
}
