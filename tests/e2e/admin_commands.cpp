// Administrator commands at a lone bootnode: one test peer identity is the main
// administrator, one a sub-administrator listed in the bootnode's sub_admins.json and one
// a plain peer. Rights follow the authenticated peer, never the "from" it claims; the
// settings actions change the bootnode's files; bad input is refused and the bootnode
// keeps answering.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

constexpr const char* kAdminProtocol = "/quorvane/admin/1.0.0";
constexpr unsigned char kAdminSeed = 0x61, kSubSeed = 0x62, kPlainSeed = 0x63;

Json request(const std::string& peer, const Json& cmd) {
  return Json{{"op", "request"}, {"peer", peer}, {"protocol", kAdminProtocol}, {"payload", quorvane::json::compact(cmd) + "\n"}};
}

// The parsed reply of each request in the answers (connect answers skipped).
std::vector<Json> replies(const std::vector<Json>& answers) {
  std::vector<Json> out;
  for (const auto& a : answers) {
    if (a.value("op", "") != "request") continue;
    auto v = quorvane::json::parse(a.value("reply", ""));
    out.push_back(v ? *v : Json("unparsed: " + a.value("reply", "")));
  }
  return out;
}

Json refused(const char* error) { return Json{{"success", false}, {"error", error}}; }

// Processes whose group is `pgid` (a restarted program stays in its parent's group).
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0 && ::getpgid(pid) == pgid) out.push_back(pid);
  }
  return out;
}

std::string cmdline(pid_t pid) {
  std::string text = readFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  for (auto& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

}  // namespace

TEST(AdminCommands, RightsFollowTheRemotePeerAtALoneBootnode) {
  Net net;
  auto scratch = scratch_dir("admin_commands");
  QNode boot = makeQNode(net, scratch, "boot", 0x60, 1, 2, true);
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string adminId = identity(kAdminSeed).first;
  const std::string subId = identity(kSubSeed).first;
  boot.extraEnv["QUORVANE_ADMIN_PEER_ID"] = adminId;
  writeFile(boot.data() / "sub_admins.json", "[\"" + subId + "\"]");
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  const int pid = boot.proc->pid();
  const Json connect{{"op", "connect"}, {"addr", boot.addr()}};
  auto run = [&](unsigned char seed, std::vector<Json> script) {
    script.insert(script.begin(), connect);
    return replies(runTestpeer("tp", seed, scratch, script));
  };

  // A plain peer is refused everything, also when it claims to be the administrator.
  auto plain = run(kPlainSeed, {request(boot.peerId, {{"action", "version"}}),
                                request(boot.peerId, {{"action", "restart"}}),
                                request(boot.peerId, {{"action", "foo"}}),
                                request(boot.peerId, {{"action", "restart"}, {"from", adminId}})});
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& r : plain) EXPECT_EQ(r, refused("admin access required"));
  EXPECT_TRUE(boot.waitLine("[ADMIN] Rejected action \"restart\" from unauthorized peer: ")) << boot.dump();

  // The sub-administrator: upkeep and aliases, not the main administrator's actions.
  auto sub = run(kSubSeed, {request(boot.peerId, {{"action", "version"}}),
                            request(boot.peerId, {{"action", "console"}}),
                            request(boot.peerId, {{"action", "set-bootnode-alias"}, {"peer_id", boot.peerId}, {"alias", "north"}}),
                            request(boot.peerId, {{"action", "add-subadmin"}, {"peer_id", adminId}}),
                            request(boot.peerId, {{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}}),
                            request(boot.peerId, {{"action", "foo"}})});
  ASSERT_EQ(sub.size(), 6u);
  EXPECT_EQ(sub[0].value("success", false), true) << sub[0];
  EXPECT_FALSE(sub[0].value("version", "").empty()) << sub[0];
  EXPECT_TRUE(sub[0].value("wallet", "").starts_with("0x")) << sub[0];
  bool sawReceived = false;
  for (const auto& line : sub[1].value("logs", Json::array())) {
    sawReceived = sawReceived || line.get<std::string>().find("[ADMIN] Received admin command") != std::string::npos;
  }
  EXPECT_TRUE(sawReceived) << sub[1];
  EXPECT_EQ(sub[2], (Json{{"success", true}}));
  EXPECT_EQ(sub[3], refused("admin access required"));
  EXPECT_EQ(sub[4], refused("admin access required"));
  EXPECT_EQ(sub[5], refused("unknown action: foo"));
  EXPECT_EQ(readFile(boot.data() / "bootnode_aliases.json"), "{\"" + boot.peerId + "\":\"north\"}");
  EXPECT_EQ(readFile(boot.data() / "sub_admins.json"), "[\"" + subId + "\"]");

  // The main administrator: its own checks, then bad input, then the bootnode still answers.
  std::vector<Json> script{request(boot.peerId, {{"action", "add-subadmin"}, {"peer_id", ""}}),
                           request(boot.peerId, {{"action", "set-page-visibility"}, {"page", "games"}}),
                           request(boot.peerId, {{"action", "set-page-visibility"}, {"page", "games"}, {"visible", false}}),
                           Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", kAdminProtocol}, {"payload", "not json\n"}},
                           Json{{"op", "endless"}, {"peer", boot.peerId}, {"protocol", kAdminProtocol},
                                {"prefix", R"({"action":"version","pad":")"}, {"bytes", 3 << 20}},
                           request(boot.peerId, {{"action", "version"}})};
  script.insert(script.begin(), connect);
  auto answers = runTestpeer("tp", kAdminSeed, scratch, script);
  auto main = replies(answers);
  ASSERT_EQ(main.size(), 5u);
  EXPECT_EQ(main[0], refused("peer_id required"));
  EXPECT_EQ(main[1], refused("page and visible required"));
  EXPECT_EQ(main[2], (Json{{"success", true}}));
  EXPECT_EQ(main[3], refused("invalid request format"));
  EXPECT_EQ(main[4].value("success", false), true) << main[4];
  EXPECT_EQ(readFile(boot.data() / "page_visibility.json"), R"({"games":false})");
  int endless = 0;
  for (const auto& a : answers) {
    if (a.value("op", "") != "endless") continue;
    ++endless;
    EXPECT_TRUE(a.value("closed", false)) << a;
    EXPECT_LT(a.value("sent", std::size_t{0}), std::size_t{3} << 20) << a;
  }
  EXPECT_EQ(endless, 1);

  // Nobody restarted the bootnode.
  EXPECT_TRUE(boot.proc->running());
  EXPECT_EQ(boot.proc->pid(), pid);
  EXPECT_EQ(boot.count("[ADMIN] Restarting node..."), 0) << boot.dump();
  boot.proc->stop();
}

namespace {

Json api(const std::string& host, const std::string& path, const std::string& body = "{}") {
  auto answer = http(host, "POST", "http://127.0.0.1:8080" + path, body);
  auto v = quorvane::json::parse(answer.body);
  if (v && v->is_object()) return *v;
  return Json{{"unparsed", "status " + std::to_string(answer.status) + ": " + answer.body}};
}

}  // namespace

// Two bootnodes published in DNS; B2 answers to another main administrator. M changes
// settings, S becomes a sub-administrator through B1 and sets an alias there; refusals
// are counted as refusals, and a bootnode that is gone is reported as such.
TEST(AdminCommands, SettingsSpreadThroughTheBootnodesThatAcceptThem) {
  Net net;
  auto scratch = scratch_dir("admin_settings");
  QNode b1 = makeQNode(net, scratch, "b1", 0x70, 1, 2, true);
  QNode b2 = makeQNode(net, scratch, "b2", 0x71, 1, 3, true);
  QNode m = makeQNode(net, scratch, "m", 0x72, 1, 11);
  QNode s = makeQNode(net, scratch, "s", 0x73, 1, 12);
  Proc dns("dns", "", dnsRecordArgs("198.18.1.1", 5353, {b1.addr(), b2.addr()}));
  for (QNode* n : {&b1, &b2, &m, &s}) {
    n->extraEnv = {{"QUORVANE_DISCOVERY_DOMAIN", "boot.test"},
                   {"QUORVANE_DNS_RESOLVER", "198.18.1.1:5353"},
                   {"QUORVANE_ADMIN_PEER_ID", n == &b2 ? identity(0x7F).first : m.peerId}};
  }
  // Each bootnode is its own bootstrap list, so neither takes the other's pushes: B2's
  // settings would otherwise replace what B1 accepted.
  b1.start(b1.addr());
  b2.start(b2.addr());
  ASSERT_TRUE(b1.waitLine("[ADMIN] Bootnode started successfully")) << b1.dump();
  ASSERT_TRUE(b2.waitLine("[ADMIN] Bootnode started successfully")) << b2.dump();
  m.start();
  s.start(b1.addr());
  ASSERT_TRUE(m.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << m.dump();
  ASSERT_TRUE(s.waitLine("[PEER REGISTRY] Successfully registered with bootnode", 30s)) << s.dump();

  // M sees both bootnodes online once it holds connections to both.
  Json list;
  EXPECT_TRUE(eventually([&] {
    list = api("m", "/api/admin/bootnodes");
    int online = 0;
    for (const auto& e : list.value("bootnodes", Json::array())) online += e.value("status", "") == "online";
    return online == 2;
  }, 20s)) << list;
  // B2 refuses M's "version" as it refuses everything from M.
  for (const auto& e : list.value("bootnodes", Json::array())) {
    EXPECT_EQ(e.value("version", ""), e.value("peerId", "") == b1.peerId ? "1.0.0.1" : "Unknown") << e;
  }

  auto forwarded = [](int n, const std::string& lastError) {
    return Json{{"success", true}, {"bootnodesUpdated", n}, {"lastError", lastError}};
  };
  EXPECT_EQ(api("m", "/api/admin/subadmins/set", R"({"peer_id":")" + s.peerId + R"(","is_admin":true})"),
            forwarded(1, "admin access required"));
  EXPECT_TRUE(eventually([&] { return api("s", "/api/nodeinfo").value("is_sub_admin", false); }, 10s));

  // S knows only B1's address; B2 is in its pool but out of its reach.
  auto alias = api("s", "/api/admin/bootnodes/alias", R"({"peer_id":")" + b1.peerId + R"(","alias":"north"})");
  EXPECT_EQ(alias.value("bootnodesUpdated", -1), 1) << alias;
  EXPECT_NE(alias.value("lastError", ""), "") << alias;
  EXPECT_EQ(readFile(b1.data() / "bootnode_aliases.json"), "{\"" + b1.peerId + "\":\"north\"}");
  for (const char* path : {"/api/admin/settings/pages", "/api/admin/subadmins", "/api/admin/subadmins/set"}) {
    EXPECT_EQ(api("s", path, R"({"page":"games","visible":false})"), refused("Admin access required")) << path;
  }

  const std::string b2Body = R"({"peer_id":")" + b2.peerId + R"("})";
  EXPECT_EQ(api("m", "/api/admin/bootnodes/restart", b2Body), refused("admin access required"));
  EXPECT_TRUE(b2.proc->running());

  // B2 gone: the change stands locally and reaches B1; the failure is the last error.
  b2.proc->kill();
  auto pages = api("m", "/api/admin/settings/pages", R"({"page":"games","visible":false})");
  EXPECT_EQ(pages.value("bootnodesUpdated", -1), 1) << pages;
  EXPECT_NE(pages.value("lastError", ""), "") << pages;
  EXPECT_NE(pages.value("lastError", ""), "admin access required") << pages;
  EXPECT_EQ(readFile(b1.data() / "page_visibility.json"), R"({"games":false})");
  EXPECT_TRUE(eventually([&] {
    return api("s", "/api/settings/pages") == Json{{"success", true}, {"pages", {{"games", false}}}};
  }, 10s));
  auto console = api("m", "/api/admin/bootnodes/console", b2Body);
  EXPECT_TRUE(console.value("error", "").starts_with("Failed to connect to bootnode: ")) << console;

  // M restarts B1: acknowledged, the old process ends and the same bootnode comes back
  // with its arguments, so M sees it online again with its version.
  const pid_t oldPid = b1.proc->pid();
  EXPECT_EQ(api("m", "/api/admin/bootnodes/restart", R"({"peer_id":")" + b1.peerId + R"("})"),
            (Json{{"success", true}, {"message", "Restart command acknowledged"}}));
  EXPECT_TRUE(b1.proc->wait_exit(10s).has_value()) << "old process did not exit";
  std::vector<pid_t> restarted;
  EXPECT_TRUE(eventually([&] {
    restarted = groupMembers(oldPid);
    return !restarted.empty() && cmdline(restarted.front()).find("-bnode") != std::string::npos &&
           cmdline(restarted.front()).find(b1.base.string()) != std::string::npos;
  }, 10s)) << (restarted.empty() ? "none" : cmdline(restarted.front()));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : api("m", "/api/admin/bootnodes").value("bootnodes", Json::array())) {
      if (e.value("peerId", "") == b1.peerId && e.value("status", "") == "online" && e.value("version", "") == "1.0.0.1")
        return true;
    }
    return false;
  }, 40s));
  for (pid_t p : groupMembers(oldPid)) ::kill(p, SIGKILL);

  for (QNode* n : {&s, &m}) n->proc->stop();
  dns.stop();
}
