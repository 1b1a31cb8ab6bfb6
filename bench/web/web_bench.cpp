// Website fetches by registered name against a plain static HTTP server of the same files.
//
// A dev chain, a domain bootnode B, owner O (site.tovr) and requester R on one segment,
// and a second requester R2 on a segment of its own that reaches O only through B. O's
// www folder is also served by a plain static HTTP server in O's namespace. From R:
//   - a 4 KiB page, 1000 sequential fetches each: direct (static server), R's proxy, R's
//     portal /proxy/ (which adds the chain check), and R2's proxy (relayed by B); p50/p99;
//   - a 1 MiB picture, 8 clients for 10 s (wrk, Host: site.tovr at the proxy): MB/s for
//     direct, the proxy and R2's relayed proxy.
//
// Runs as root under `unshare --net --mount` (the end-to-end harness); not part of CI:
//   QUORVANE_BIN=build/release/src/app/quorvane QV_SOURCE=. build/release/bench/web/web_bench
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "chain/wallet.h"
#include "harness.h"
#include "p2p/ids/keys.h"
#include "p2p/ids/peer_id.h"
#include "util/json.h"

using namespace e2e;
using quorvane::json::Json;
namespace fs = std::filesystem;

namespace {

constexpr int kPort = 54545;

struct Node {
  std::string name, ip, peerId;
  fs::path base, log;
  std::unique_ptr<Proc> proc;
  std::string addr() const { return "/ip4/" + ip + "/tcp/" + std::to_string(kPort) + "/p2p/" + peerId; }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

quorvane::p2p::Ed25519PrivateKey keyOf(unsigned char seed) {
  return quorvane::p2p::Ed25519PrivateKey::from_seed(std::vector<std::uint8_t>(32, seed)).value();
}

Node makeNode(Net& net, const fs::path& scratch, const std::string& name, unsigned char seed,
              std::vector<std::pair<int, int>> links) {
  Node n;
  n.name = name;
  net.add_host(name);
  for (auto [segment, index] : links) {
    auto ip = net.attach(name, segment, index);
    if (n.ip.empty()) n.ip = ip;
  }
  n.base = scratch / name;
  auto key = keyOf(seed);
  n.peerId = quorvane::p2p::PeerId::from_private_key(key).to_base58();
  writeFile(n.base / "data" / "id.json", quorvane::json::indented(Json{{"priv_key", key.raw_base64()}}));
  fs::permissions(n.base / "data" / "id.json", fs::perms::owner_read | fs::perms::owner_write);
  n.log = scratch / (name + ".log");
  return n;
}

// Output to a file: the site path logs every request, which a pipe would slow down.
void start(Node& n, std::vector<std::string> extra) {
  std::string line = "exec '" + quorvane_bin().string() + "' -datadir '" + n.base.string() +
                     "' -listenport " + std::to_string(kPort) + " -no-webview";
  for (const auto& a : extra) line += " '" + a + "'";
  line += " > '" + n.log.string() + "' 2>&1";
  n.proc = std::make_unique<Proc>(n.name, n.name, std::vector<std::string>{"sh", "-c", line},
                                  std::map<std::string, std::string>{{"QUORVANE_TEST_REACHABILITY", "1"},
                                                                     {"QUORVANE_NAT_PORT_MAPPING", "false"}});
}

bool logHas(const Node& n, const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return readAll(n.log).find(needle) != std::string::npos; }, timeout);
}

// Runs `fn` on a thread that has entered the network namespace of `host`.
template <typename Fn>
auto inNamespace(const std::string& host, Fn fn) {
  decltype(fn()) result{};
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + host).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      return;
    }
    ::close(fd);
    result = fn();
  });
  t.join();
  return result;
}

// One HTTP/1.1 exchange on a fresh connection; the byte count of the whole answer, or -1.
long fetchOnce(const std::string& ip, int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  long total = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    total = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        total = -1;
        break;
      }
      if (n == 0) break;
      total += n;
    }
  }
  ::close(fd);
  return total;
}

struct Latency {
  double p50 = 0, p99 = 0;
  int failures = 0;
};

Latency sequential(const std::string& host, const std::string& ip, int port, const std::string& request, int count) {
  return inNamespace(host, [&] {
    std::vector<double> ms;
    Latency l;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      if (fetchOnce(ip, port, request) <= 0) ++l.failures;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    l.p50 = ms[ms.size() / 2];
    l.p99 = ms[ms.size() * 99 / 100];
    return l;
  });
}

// wrk's transfer rate in MB/s (its "Transfer/sec"), and its request count and errors.
std::string wrk(const std::string& host, const std::string& url, const std::string& hostHeader, double* mbs) {
  std::vector<std::string> argv{"ip", "netns", "exec", host, "wrk", "-t8", "-c8", "-d10s"};
  if (!hostHeader.empty()) argv.insert(argv.end(), {"-H", "Host: " + hostHeader});
  argv.push_back(url);
  auto r = run(argv, 60s);
  std::smatch m;
  *mbs = 0;
  if (std::regex_search(r.out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))"))) {
    const double v = std::stod(m[1]);
    const std::string unit = m[2];
    *mbs = unit == "GB" ? v * 1024 : unit == "MB" ? v : unit == "KB" ? v / 1024 : v / (1024 * 1024);
  }
  std::smatch reqs;
  std::string summary;
  if (std::regex_search(r.out, reqs, std::regex(R"((\d+) requests in)"))) summary = reqs[1].str() + " requests";
  if (std::regex_search(r.out, reqs, std::regex(R"(Non-2xx or 3xx responses: (\d+))")))
    summary += ", " + reqs[1].str() + " non-2xx";
  if (std::regex_search(r.out, reqs, std::regex(R"(Socket errors: [^\n]*)"))) summary += ", " + reqs[0].str();
  return summary;
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

fs::path sourceDir() {
  const char* s = std::getenv("QV_SOURCE");
  return s ? fs::path(s) : fs::current_path();
}

}  // namespace

TEST(WebBench, ProxyAgainstAStaticServer) {
  Net net;
  auto scratch = scratch_dir("web_bench");
  Node boot = makeNode(net, scratch, "bboot", 0x05, {{1, 2}, {2, 2}});
  Node owner = makeNode(net, scratch, "bowner", 0x45, {{1, 11}});
  Node req = makeNode(net, scratch, "breq", 0x46, {{1, 12}});
  Node far = makeNode(net, scratch, "bfar", 0x47, {{2, 13}});
  const auto bootWallet = quorvane::chain::deriveEVMWallet(keyOf(0x05).raw()).value();

  std::string page = "<html><body>";
  while (page.size() < 4096 - 14) page += "<p>text</p>";
  page.resize(4096 - 14, ' ');
  page += "</body></html>";
  writeFile(owner.base / "data/www/page.html", page);
  writeFile(owner.base / "data/www/pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes((1 << 20) - 8, 7));

  const fs::path info = scratch / "chain.json";
  Proc chain("chain", "",
             {"node", (sourceDir() / "tests/chain/devchain.mjs").string(), "--host", "0.0.0.0", "--port", "8545",
              "--registrar", bootWallet.address, "--account", "0x" + bootWallet.private_key + ",100000000000000000000",
              "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s)) << "dev chain did not start";
  auto chainInfo = quorvane::json::parse(readAll(info)).value();
  Proc dns("dns", "",
           {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--port=5353",
            "--listen-address=198.18.1.1", "--bind-interfaces", "--local=/test/",
            "--txt-record=_dnsaddr.boot.test,dnsaddr=" + boot.addr() + "/d"});
  // R2's segment has its own name server, naming B by its address there.
  Proc dns2("dns2", "",
            {"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--port=5353",
             "--listen-address=198.18.2.1", "--bind-interfaces", "--local=/test/",
             "--txt-record=_dnsaddr.boot.test,dnsaddr=/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" +
                 boot.peerId + "/d"});
  setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  setenv("QUORVANE_DOH_RESOLVERS", "", 1);
  setenv("QUORVANE_CHAIN_RPC", "http://198.18.1.1:8545", 1);
  setenv("QUORVANE_REGISTRY_CONTRACT", chainInfo["contracts"]["registry"].get<std::string>().c_str(), 1);

  start(boot, {"-bnode", "-proxy", "0"});
  ASSERT_TRUE(logHas(boot, "[ADMIN] Bootnode started successfully", 60s)) << readAll(boot.log);
  start(owner, {"-proxy", "0"});
  start(req, {"-proxy", "8088"});
  // R2 reaches the scenario's services on its own segment only.
  setenv("QUORVANE_DNS_RESOLVER", "198.18.2.1:5353", 1);
  setenv("QUORVANE_CHAIN_RPC", "http://198.18.2.1:8545", 1);
  start(far, {"-proxy", "8088"});
  for (Node* n : {&owner, &req, &far})
    ASSERT_TRUE(logHas(*n, "[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->name;
  ASSERT_TRUE(eventually(
      [&] { return http(owner.name, "GET", "http://127.0.0.1:8080/api/node").status == 200; }, 30s));
  auto reg = http(owner.name, "POST", "http://127.0.0.1:8080/api/domain/register", R"({"domain":"site"})",
                  "application/json", std::chrono::seconds(60));
  ASSERT_NE(reg.body.find(R"({"success":true})"), std::string::npos) << reg.body;
  for (Node* n : {&req, &far})
    ASSERT_TRUE(eventually(
        [&] {
          return http(n->name, "GET", "http://127.0.0.1:8080/api/domains").body.find("site.tovr") !=
                 std::string::npos;
        },
        60s))
        << n->name << " never learned site.tovr";

  Proc web("static", owner.name,
           {"python3", "-m", "http.server", "8000", "--bind", owner.ip, "--directory",
            (owner.base / "data/www").string()});
  ASSERT_TRUE(eventually([&] { return http(req.name, "GET", "http://" + owner.ip + ":8000/page.html").status == 200; },
                         20s));

  const std::string direct = "GET /page.html HTTP/1.1\r\nHost: " + owner.ip + "\r\nConnection: close\r\n\r\n";
  const std::string viaProxy = "GET http://site.tovr/page.html HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string viaPortal =
      "GET /proxy/site.tovr/page.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
  // Warm-up: connections, name look-ups and the relay circuit.
  (void)sequential(req.name, "127.0.0.1", 8088, viaProxy, 20);
  (void)sequential(far.name, "127.0.0.1", 8088, viaProxy, 20);
  (void)sequential(req.name, owner.ip, 8000, direct, 20);

  const int n = 1000;
  auto ld = sequential(req.name, owner.ip, 8000, direct, n);
  auto lp = sequential(req.name, "127.0.0.1", 8088, viaProxy, n);
  auto lportal = sequential(req.name, "127.0.0.1", 8080, viaPortal, n);
  auto lrelay = sequential(far.name, "127.0.0.1", 8088, viaProxy, n);
  std::printf("4 KiB page, %d sequential fetches (p50 / p99 ms, failures):\n", n);
  std::printf("  direct (static server): %.3f / %.3f  (%d)\n", ld.p50, ld.p99, ld.failures);
  std::printf("  proxy:                  %.3f / %.3f  (%d)  p50 +%.3f ms\n", lp.p50, lp.p99, lp.failures,
              lp.p50 - ld.p50);
  std::printf("  portal /proxy/:         %.3f / %.3f  (%d)\n", lportal.p50, lportal.p99, lportal.failures);
  std::printf("  proxy, relayed by B:    %.3f / %.3f  (%d)\n", lrelay.p50, lrelay.p99, lrelay.failures);

  double md = 0, mp = 0, mr = 0;
  auto sd = wrk(req.name, "http://" + owner.ip + ":8000/pic.png", "", &md);
  auto sp = wrk(req.name, "http://127.0.0.1:8088/pic.png", "site.tovr", &mp);
  auto sr = wrk(far.name, "http://127.0.0.1:8088/pic.png", "site.tovr", &mr);
  std::printf("1 MiB picture, 8 clients, 10 s (MB/s):\n");
  std::printf("  direct (static server): %.1f  (%s)\n", md, sd.c_str());
  std::printf("  proxy:                  %.1f  (%s)  %.2f of direct\n", mp, sp.c_str(), md > 0 ? mp / md : 0.0);
  std::printf("  proxy, relayed by B:    %.1f  (%s)\n", mr, sr.c_str());
  const std::string farLog = readAll(far.log);
  std::size_t fallbacks = 0;
  for (auto at = farLog.find("Direct connection failed"); at != std::string::npos;
       at = farLog.find("Direct connection failed", at + 1))
    ++fallbacks;
  std::printf("relay fallbacks logged by R2: %zu\n", fallbacks);
  for (Node* node : {&far, &req, &owner, &boot}) node->proc->stop();
}
