// The virtual LAN end to end: a bootnode and two nodes with -tun, each in its own host
// namespace with its own quorvane0, plus the test peer. One run covers addresses and
// transport (a 4 MiB TCP echo), forged announcements and packets, a lost adapter and
// its repair, the start route on a node without the LAN, the port scan, the LAN proxy
// and the ping console. The 10.0.0.0/24 traffic exists only inside the namespaces.
#include <openssl/sha.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "bootnet_support.h"

using namespace bootnet_e2e;
using quorvane::json::Json;

namespace {

fs::path helperScript() {
  const char* p = std::getenv("QV_LAN_HELPER");
  return p ? fs::path(p) : fs::path("lan_helper.py");
}

int lanByte(const std::string& peerId) {
  auto id = quorvane::p2p::PeerId::parse(peerId).value();
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(id.bytes().data(), id.bytes().size(), d);
  return d[0] == 0 ? 1 : d[0];
}

std::string lanIp(const std::string& peerId) { return "10.0.0." + std::to_string(lanByte(peerId)); }

CmdResult inHost(const std::string& host, std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", host});
  return run(argv, timeout);
}

Json api(const std::string& host, const std::string& method, const std::string& path, const std::string& body = "") {
  auto a = http(host, method, "http://127.0.0.1:8080" + path, body);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json{{"unparsed", a.body}, {"status", a.status}};
}

// curl from inside `host`: headers and body of the answer, no redirects followed.
std::string curlRaw(const std::string& host, std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> argv{"curl", "-s", "-m", "30", "-D", "-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return inHost(host, argv, 40s).out;
}

// A UDP datagram in an IPv4 packet with a correct header checksum (UDP checksum 0).
std::string udpPacketHex(const std::string& src, const std::string& dst, int port, const std::string& payload) {
  auto addr = [](const std::string& ip) {
    std::vector<std::uint8_t> out;
    std::stringstream ss(ip);
    std::string part;
    while (std::getline(ss, part, '.')) out.push_back(static_cast<std::uint8_t>(std::stoi(part)));
    return out;
  };
  std::size_t total = 28 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = total >> 8;
  p[3] = total & 0xff;
  p[8] = 64;
  p[9] = 17;
  auto s = addr(src), d = addr(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  sum = ~sum & 0xffff;
  p[10] = sum >> 8;
  p[11] = sum & 0xff;
  p[20] = 0x9c;  // source port 40000
  p[21] = 0x40;
  p[22] = port >> 8;
  p[23] = port & 0xff;
  p[24] = (8 + payload.size()) >> 8;
  p[25] = (8 + payload.size()) & 0xff;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (auto b : p) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Json pushHex(const std::string& peer, const std::string& hex) {
  return Json{{"op", "push"}, {"peer", peer}, {"protocol", "/quorvane/tun/1.0"}, {"payloadHex", hex}};
}

Json publish(const std::string& waitPeer, const std::string& peerId, const std::string& ip) {
  return Json{{"op", "publish"},
              {"topic", "/quorvane/lan/ips"},
              {"waitPeer", waitPeer},
              {"data", quorvane::json::compact(Json{{"peerId", peerId}, {"ip", ip}})}};
}

bool echoes(const std::string& host, const std::string& ip, int bytes) {
  auto r = inHost(host, {"python3", helperScript().string(), "echo-client", ip, "7000", std::to_string(bytes)}, 90s);
  return r.out.find("ECHO OK") != std::string::npos;
}

int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

std::vector<Json> sseEvents(const std::string& body) {
  std::vector<Json> out;
  std::stringstream ss(body);
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind("data: ", 0) == 0)
      if (auto v = quorvane::json::parse(line.substr(6))) out.push_back(*v);
  return out;
}

bool terminalInstalled() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    for (const char* t : {"x-terminal-emulator", "xterm", "gnome-terminal", "konsole", "xfce4-terminal"})
      if (!dir.empty() && ::access((fs::path(dir) / t).c_str(), X_OK) == 0) return true;
  return false;
}

// Seeds whose virtual addresses differ from each other.
std::vector<unsigned char> distinctSeeds(int n) {
  std::vector<unsigned char> seeds;
  std::set<int> used;
  for (int s = 0x31; static_cast<int>(seeds.size()) < n; ++s) {
    if (used.insert(lanByte(identity(static_cast<unsigned char>(s)).first)).second)
      seeds.push_back(static_cast<unsigned char>(s));
  }
  return seeds;
}

}  // namespace

TEST(LanVirtual, EndToEnd) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "this machine has no TUN clone device /dev/net/tun";
  Net net;
  auto scratch = scratch_dir("lan_virtual");
  auto seeds = distinctSeeds(5);
  QNode boot = makeQNode(net, scratch, "boot", seeds[0], 1, 2, true);
  QNode a = makeQNode(net, scratch, "na", seeds[1], 1, 11);
  QNode b = makeQNode(net, scratch, "nb", seeds[2], 1, 12);
  QNode c = makeQNode(net, scratch, "nc", seeds[4], 1, 13);  // without -tun
  net.add_host("tp");
  (void)net.attach("tp", 1, 40);
  const std::string tpId = identity(seeds[3]).first;
  const std::string ipA = lanIp(a.peerId), ipB = lanIp(b.peerId), ipT = lanIp(tpId), ipC = lanIp(c.peerId);

  // A stand-in terminal and ping for b, each recording its arguments one per line.
  const fs::path stub = scratch / "stub-bin";
  writeFile(stub / "x-terminal-emulator",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (scratch / "terminal-argv").string() +
                "\n[ \"$1\" = -e ] && shift\nexec \"$@\" < /dev/null\n");
  writeFile(stub / "ping", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (scratch / "ping-argv").string() + "\n");
  fs::permissions(stub / "x-terminal-emulator", fs::perms::owner_all);
  fs::permissions(stub / "ping", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  b.extraEnv["PATH"] = stub.string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");

  a.extraArgs = {"-tun"};
  b.extraArgs = {"-tun"};
  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully")) << boot.dump();
  a.start(boot.addr(), true);
  b.start(boot.addr());
  c.start(boot.addr(), true);
  for (QNode* n : {&a, &b, &c}) {
    ASSERT_TRUE(n->waitLine("[WEB BROWSER] Web interface available at http://127.0.0.1:8080")) << n->dump();
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", "http://127.0.0.1:8080/api/nodeinfo").status == 200; }, 10s));
  }
  // Ordinary nodes reach each other only through the bootnode until a direct connection
  // exists, and the LAN's announcements travel on direct (pubsub) connections only.
  a.command("connectpeer " + b.addr());
  c.command("connectpeer " + a.addr());
  ASSERT_TRUE(a.waitLine("Successfully connected to peer")) << a.dump();
  ASSERT_TRUE(c.waitLine("Successfully connected to peer")) << c.dump();
  ASSERT_TRUE(a.waitLine("[TUN] TUN interface initialized successfully - LAN IP: " + ipA)) << a.dump();
  ASSERT_TRUE(b.waitLine("[TUN] TUN interface initialized successfully - LAN IP: " + ipB)) << b.dump();

  // Each node has its own adapter with its address, the /24 and MTU 1420.
  for (const auto& [host, ip] : {std::pair{a.name, ipA}, std::pair{b.name, ipB}}) {
    auto addr = inHost(host, {"ip", "-o", "addr", "show", "dev", "quorvane0"}).out;
    EXPECT_NE(addr.find("inet " + ip + "/24"), std::string::npos) << addr;
    auto link = inHost(host, {"ip", "-o", "link", "show", "quorvane0"}).out;
    EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  }

  // ---- The start route on a node without the LAN  ----
  {
    Json check = api(c.name, "GET", "/api/tun/check");
    EXPECT_EQ(check, (Json{{"success", true}, {"exists", false}, {"message", "TUN manager not initialized"}}));
    Json rec = api(c.name, "POST", "/api/tun/recreate");
    EXPECT_EQ(rec.value("error", ""), "TUN manager not initialized");
    EXPECT_NE(rec.value("details", "").find("Please restart the application"), std::string::npos);
    EXPECT_EQ(api(c.name, "GET", "/api/tun/init").value("error", ""), "method not allowed");
    EXPECT_TRUE(api(c.name, "POST", "/api/tun/install-vc-runtime").value("success", false));
    EXPECT_EQ(api(c.name, "POST", "/api/tun/init"),
              (Json{{"success", false}, {"error", "TUN is not enabled in settings"}}));
    auto noLan = http(c.name, "GET", "http://127.0.0.1:8080/lanproxy/" + ipA + ":8080/");
    EXPECT_EQ(noLan.status, 503);
    EXPECT_NE(noLan.body.find("TUN interface not enabled. Enable LAN Network in settings."), std::string::npos);

    writeFile(c.data() / "settings.json", R"({"tunEnabled": true})");
    auto first = std::async(std::launch::async, [&] { return api(c.name, "POST", "/api/tun/init"); });
    auto second = std::async(std::launch::async, [&] { return api(c.name, "POST", "/api/tun/init"); });
    Json r1 = first.get(), r2 = second.get();
    EXPECT_TRUE(r1.value("success", false)) << r1.dump();
    EXPECT_EQ(r1, r2);
    EXPECT_NE(r1.value("message", "").find("TUN adapter 'quorvane0' created successfully!"), std::string::npos);
    EXPECT_EQ(api(c.name, "POST", "/api/tun/init"), r1);
    EXPECT_EQ(c.count("[TUN API] Creating TUN interface on demand..."), 1);
    EXPECT_EQ(c.count("[TUN API] TUN interface already exists"), 2);
    EXPECT_EQ(api(c.name, "GET", "/api/tun/check"), (Json{{"success", true}, {"exists", true}}));
  }

  // ---- The ping console ----
  {
    Json ok = api(b.name, "POST", "/api/ping", Json{{"ip", ipA}}.dump());
    EXPECT_EQ(ok, (Json{{"success", true}, {"message", "Ping terminal opened for " + ipA}}));
    EXPECT_TRUE(eventually([&] { return readFile(scratch / "ping-argv") == "-c\n500\n" + ipA + "\n"; }, 10s))
        << readFile(scratch / "ping-argv");
    EXPECT_TRUE(b.waitLine("[PING] Terminal opened for ping to " + ipA, 1s));
    fs::remove(scratch / "terminal-argv");
    for (const std::string& bad : {ipA + "; id", std::string("host.example"), std::string("")}) {
      EXPECT_EQ(api(b.name, "POST", "/api/ping", Json{{"ip", bad}}.dump()),
                (Json{{"success", false}, {"error", "IP address required"}}))
          << bad;
    }
    EXPECT_EQ(api(b.name, "POST", "/api/ping", "not json").value("error", ""), "invalid request body");
    EXPECT_FALSE(fs::exists(scratch / "terminal-argv"));  // nothing was started
    // a has the machine's own PATH, without a terminal emulator where none is installed.
    if (!terminalInstalled()) {
      Json none = api(a.name, "POST", "/api/ping", Json{{"ip", ipB}}.dump());
      EXPECT_EQ(none.value("error", ""), "failed to open terminal: no terminal emulator found on PATH");
    }
  }

  // ---- The port scan ----
  {
    auto scan = inHost(c.name, {"curl", "-s", "-N", "-m", "60", "-X", "POST", "--data-binary",
                                   R"({"ip":"127.0.0.1"})", "http://127.0.0.1:8080/api/portscan"},
                       70s);
    auto events = sseEvents(scan.out);
    ASSERT_GE(events.size(), 2u) << scan.out;
    EXPECT_EQ(events.front(), (Json{{"type", "start"}, {"ip", "127.0.0.1"}, {"totalPorts", 65535}}));
    EXPECT_EQ(events.back(), (Json{{"type", "complete"}, {"scanned", 65535}}));
    std::set<int> open;
    int progress = 0;
    for (const auto& e : events) {
      if (e["type"] == "port") open.insert(e["port"].get<int>());
      if (e["type"] == "progress") ++progress;
    }
    EXPECT_EQ(progress, 65);
    std::set<int> listening;
    std::stringstream ss(inHost(c.name, {"ss", "-Hltn"}).out);
    std::string line;
    while (std::getline(ss, line)) {
      std::stringstream fields(line);
      std::string state, recv, send, local;
      fields >> state >> recv >> send >> local;
      auto colon = local.rfind(':');
      std::string host = local.substr(0, colon);
      if (host == "127.0.0.1" || host == "0.0.0.0" || host == "*" || host == "[::]")
        listening.insert(std::atoi(local.c_str() + colon + 1));
    }
    EXPECT_EQ(open, listening) << scan.out;
    EXPECT_EQ(api(c.name, "POST", "/api/portscan", "{").value("error", ""), "invalid request body");
    EXPECT_EQ(api(c.name, "POST", "/api/portscan", R"({"ip":""})").value("error", ""), "IP address required");

    // A client that goes away mid-scan ends it. An address of the LAN that nobody
    // announced drops every packet, so each port takes its full 100 ms.
    int before = threadsOf(a.proc->pid());
    (void)inHost(a.name, {"curl", "-s", "-N", "-m", "1", "-X", "POST", "--data-binary", R"({"ip":"10.0.0.250"})",
                          "http://127.0.0.1:8080/api/portscan"},
                 10s);
    EXPECT_TRUE(a.waitLine("[PORTSCAN] Scan cancelled for 10.0.0.250", 10s));
    EXPECT_EQ(a.count("[PORTSCAN] Scan complete for 10.0.0.250"), 0);
    EXPECT_TRUE(eventually([&] { return threadsOf(a.proc->pid()) <= before + 2; }, 5s))
        << before << " -> " << threadsOf(a.proc->pid());
  }

  // ---- Addresses learned, and traffic both ways ----
  ASSERT_TRUE(a.waitLine("[TUN] Peer " + b.peerId + " announced IP: " + ipB, 45s)) << a.dump();
  ASSERT_TRUE(b.waitLine("[TUN] Peer " + a.peerId + " announced IP: " + ipA, 35s)) << b.dump();
  // c's manager, made by the route, keeps announcing.
  EXPECT_TRUE(a.waitLine("[TUN] Peer " + c.peerId + " announced IP: " + ipC, 35s));
  Proc echoB("echo-b", b.name, {"python3", helperScript().string(), "echo-server", ipB, "7000"});
  Proc echoA("echo-a", a.name, {"python3", helperScript().string(), "echo-server", ipA, "7000"});
  ASSERT_TRUE(echoB.wait_line("ready", 10s) && echoA.wait_line("ready", 10s));
  EXPECT_TRUE(echoes(a.name, ipB, 4 << 20)) << "4 MiB A -> B";
  EXPECT_TRUE(echoes(b.name, ipA, 64 << 10)) << "B -> A";

  // ---- The LAN proxy from a to a web server on b's address ----
  {
    Proc web("web-b", b.name, {"python3", helperScript().string(), "http-server", ipB, "8080"});
    ASSERT_TRUE(web.wait_line("ready", 10s));
    const std::string base = "http://127.0.0.1:8080/lanproxy/" + ipB + ":8080";
    auto root = curlRaw(a.name, {"-H", "Keep-Alive: 5", "-H", "Upgrade: h2c", "-H", "Te: trailers", "-H", "X-Keep: yes"},
                        base + "?x=1&y=2");
    auto bodyAt = root.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << root;
    auto seen = quorvane::json::parse(root.substr(bodyAt + 4));
    ASSERT_TRUE(seen) << root;
    EXPECT_EQ((*seen)["path"], "/?x=1&y=2");
    const auto& h = (*seen)["headers"];
    EXPECT_EQ(h.value("host", ""), ipB + ":8080");
    EXPECT_EQ(h.value("x-keep", ""), "yes");
    for (const char* dropped : {"keep-alive", "upgrade", "te"}) EXPECT_FALSE(h.contains(dropped)) << dropped;
    EXPECT_NE(root.find("Content-Security-Policy: sandbox allow-scripts allow-forms allow-popups"), std::string::npos);
    EXPECT_NE(root.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(root.find("Access-Control-Allow-Origin"), std::string::npos);

    auto redir = curlRaw(a.name, {}, base + "/redir");
    EXPECT_NE(redir.find("HTTP/1.1 302"), std::string::npos) << redir;
    EXPECT_NE(redir.find("Location: /lanproxy/" + ipB + ":8080/login\r\n"), std::string::npos) << redir;
    auto abs = curlRaw(a.name, {}, base + "/abs");
    EXPECT_NE(abs.find("Location: https://example.invalid/x\r\n"), std::string::npos) << abs;
    auto chunked = curlRaw(a.name, {}, base + "/chunked");
    EXPECT_NE(chunked.find("<p>one</p><p>two</p><p>three</p>"), std::string::npos) << chunked;
    EXPECT_NE(chunked.find("X-Content-Type-Options: nosniff"), std::string::npos);

    auto empty = http(a.name, "GET", "http://127.0.0.1:8080/lanproxy/");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "IP:port required\n");
    auto noPort = http(a.name, "GET", "http://127.0.0.1:8080/lanproxy/" + ipB);
    EXPECT_EQ(noPort.status, 400);
    EXPECT_EQ(noPort.body, "Port required (format: ip:port)\n");
  }

  // ---- Forged announcements and packets from the test peer ----
  {
    Proc udp("udp-b", b.name, {"python3", helperScript().string(), "udp-listen", ipB, "9999"});
    ASSERT_TRUE(udp.wait_line("ready", 10s));
    std::vector<Json> script{
        Json{{"op", "connect"}, {"addr", a.addr()}},
        Json{{"op", "connect"}, {"addr", b.addr()}},
        publish(a.peerId, tpId, ipB),        // its own ID with b's address
        publish(a.peerId, b.peerId, ipB),    // b's ID
        publish(a.peerId, tpId, ipT),        // its own derived address: the control
        Json{{"op", "sleep"}, {"ms", 1500}},
        pushHex(b.peerId, udpPacketHex(ipA, ipB, 9999, "forged-source")),
        pushHex(b.peerId, udpPacketHex(ipT, ipB, 9999, "own-source")),
        // The malformed table, to a.
        pushHex(a.peerId, ""),
        pushHex(a.peerId, "4500000000"),
        pushHex(a.peerId, "60" + std::string(78, '0')),
        pushHex(a.peerId, "44" + std::string(38, '0')),
        pushHex(a.peerId, "4f" + std::string(78, '0')),
        pushHex(a.peerId, udpPacketHex(ipT, ipA, 9, std::string(1600 - 28, 'x'))),
    };
    auto answers = runTestpeer("tp", seeds[3], scratch, script, 90s);
    ASSERT_EQ(answers.size(), script.size());
    for (const auto& ans : answers) EXPECT_TRUE(ans.value("ok", false)) << ans.dump();

    EXPECT_TRUE(a.waitLine("[TUN] Peer " + tpId + " announced IP: " + ipT, 10s));
    EXPECT_EQ(a.count("[TUN] Ignoring announcement of " + ipB + " from " + tpId), 1);
    EXPECT_EQ(a.count("[TUN] Peer " + tpId + " announced IP: " + ipB), 0);
    EXPECT_TRUE(udp.wait_line("got own-source", 10s));
    EXPECT_EQ(udp.count("forged-source"), 0);
    EXPECT_TRUE(b.waitLine("[TUN] handleStream dropping packet from " + tpId.substr(0, 8) + ": source " + ipA, 5s));
    for (const std::string line :
         {"[TUN] handleStream ReadFull error: EOF", "[TUN] handleStream packet too small: 5 bytes",
          "[TUN] handleStream dropping non-IPv4 packet (version=6", "[TUN] handleStream invalid IHL=4 words",
          "[TUN] handleStream packet too small for IHL=60 bytes, got 40",
          "[TUN] handleStream wrote to TUN interface (len=1500, offset=4, os=linux)"}) {
      EXPECT_TRUE(a.waitLine(line, 5s)) << line;
    }
    // b's packets still go to b. (The packet path shows 8 characters of a peer ID, the
    // same for every identity here, so a send to the test peer shows by its full ID: it
    // has no packet handler and is gone by now, and every open to it fails.)
    EXPECT_TRUE(echoes(a.name, ipB, 64 << 10));
    EXPECT_EQ(a.count("[TUN] Failed to open stream to " + tpId), 0);
    EXPECT_EQ(a.count("[TUN] Failed to open stream to"), 0);
  }

  // ---- A lost adapter: deleted from outside, then recreated ----
  {
    inHost(a.name, {"ip", "link", "delete", "quorvane0"});
    EXPECT_EQ(api(a.name, "GET", "/api/tun/check"), (Json{{"success", true}, {"exists", false}}));
    int errorsBefore = a.count("[TUN] Read error");
    std::this_thread::sleep_for(10s);  // the time a spinning reader would fill with lines
    EXPECT_LE(a.count("[TUN] Read error") - errorsBefore, 3);
    Json rec = api(a.name, "POST", "/api/tun/recreate");
    EXPECT_EQ(rec, (Json{{"success", true},
                         {"message", "TUN adapter 'quorvane0' recreated successfully! LAN connections will resume."}}));
    EXPECT_EQ(api(a.name, "GET", "/api/tun/check"), (Json{{"success", true}, {"exists", true}}));
    auto addr = inHost(a.name, {"ip", "-o", "addr", "show", "dev", "quorvane0"}).out;
    EXPECT_NE(addr.find("inet " + ipA + "/24"), std::string::npos) << addr;
    Proc echoA2("echo-a2", a.name, {"python3", helperScript().string(), "echo-server", ipA, "7001"});
    ASSERT_TRUE(echoA2.wait_line("ready", 10s));
    EXPECT_TRUE(echoes(a.name, ipB, 64 << 10)) << "A -> B after recreate";
    auto back = inHost(b.name, {"python3", helperScript().string(), "echo-client", ipA, "7001", "65536"}, 60s);
    EXPECT_NE(back.out.find("ECHO OK"), std::string::npos) << "B -> A after recreate";
  }
}
