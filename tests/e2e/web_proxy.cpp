// Websites by registered name: owner O registers site.tovr on the dev chain, requester R
// fetches it through its HTTP proxy (curl -x) and its portal's /proxy/ and /browse/ routes;
// R2, which shares a segment with bootnode B only, fetches it through B's relay.
// A raw test peer T registers forged.tovr and answers as a lying owner. Raw clients of R's proxy send what browsers
// never do. Last, O is killed in the middle of a 50 MiB answer.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "bootnet_support.h"
#include "chain/wallet.h"
#include "p2p/ids/keys.h"

using namespace bootnet_e2e;
using quorvane::json::Json;
namespace chain = quorvane::chain;

namespace {

const char* const kDomainProtocol = "/quorvane/domain/1.0.0";

chain::WalletInfo walletOf(unsigned char seedByte) {
  std::vector<std::uint8_t> seed(32, seedByte);
  auto key = quorvane::p2p::Ed25519PrivateKey::from_seed(seed).value();
  return chain::deriveEVMWallet(key.raw()).value();
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

std::string pngOf(std::size_t n, unsigned seed) { return std::string("\x89PNG\r\n\x1a\n", 8) + randomBytes(n - 8, seed); }

/// One HTTP answer as curl saw it: status, headers (names in lower case) and body.
struct Fetched {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::chrono::milliseconds took{0};
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

Fetched curl(const std::string& host, const std::vector<std::string>& args, std::chrono::seconds maxTime = 20s) {
  std::vector<std::string> argv{"ip", "netns", "exec", host, "curl", "-s", "-i", "--path-as-is",
                                "-m", std::to_string(maxTime.count())};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto t0 = Clock::now();
  auto r = run(argv, maxTime + 10s);
  Fetched f;
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  const auto end = r.out.find("\r\n\r\n");
  if (end == std::string::npos) return f;
  const std::string head = r.out.substr(0, end);
  f.body = r.out.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  f.status = std::atoi(head.c_str() + head.find(' ') + 1);
  while (pos != std::string::npos && pos < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    f.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return f;
}

/// Through R's proxy, with an absolute target.
Fetched viaProxy(const std::string& host, const std::string& url, std::chrono::seconds maxTime = 20s) {
  return curl(host, {"-x", "127.0.0.1:8088", url}, maxTime);
}

/// From R's portal.
Fetched viaPortal(const std::string& host, const std::string& path, std::chrono::seconds maxTime = 40s) {
  return curl(host, {"http://127.0.0.1:8080" + path}, maxTime);
}

Json api(const QNode& n, const std::string& method, const std::string& path, const std::string& body = "") {
  auto a = http(n.name, method, "http://127.0.0.1:8080" + path, body, "application/json", 60s);
  auto v = quorvane::json::parse(a.body);
  return v ? *v : Json(a.body);
}

/// The high-water mark of a process's resident memory, in KiB.
long peakRssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

fs::path rawHelper() {
  const char* p = std::getenv("QV_WEB_RAW");
  return p ? fs::path(p) : fs::path("web_raw.py");
}

}  // namespace

TEST(WebProxy, RegisteredSiteThroughTheProxyAndThePortal) {
  Net net;
  auto scratch = scratch_dir("web_proxy");
  QNode boot = makeQNode(net, scratch, "wboot", 0x05, 1, 2, true, {2});
  QNode owner = makeQNode(net, scratch, "wowner", 0x45, 1, 11);
  QNode req = makeQNode(net, scratch, "wreq", 0x46, 1, 12);
  req.extraArgs = {"-proxy", "8088"};
  // R2 shares a segment with B only: O is reachable through B's relay alone. Its name
  // server is on that segment and no chain answers there.
  QNode far = makeQNode(net, scratch, "wfar", 0x47, 2, 13);
  far.extraArgs = {"-proxy", "8088"};
  far.extraEnv = {{"QUORVANE_DNS_RESOLVER", "198.18.2.1:5353"}, {"QUORVANE_CHAIN_RPC", "http://198.18.2.1:8545"}};
  net.add_host("wtp");
  const std::string tpIp = net.attach("wtp", 1, 20);
  const unsigned char tpSeed = 0x57;
  const std::string tpId = identity(tpSeed).first;
  const auto bootWallet = walletOf(0x05);

  // O's site: every link form, nested stylesheet, pictures of several sizes, a folder,
  // bytes that are not UTF-8, a link out of the folder, and 50 MiB.
  const fs::path www = owner.data() / "www";
  const std::string index =
      R"(<html><head><link href="/css/theme/main.css" rel="stylesheet"></head><body>)"
      R"(<img src="./img/small.png"><img src="img/big.png"><a href="sub/">sub</a>)"
      R"(<a href="https://example.invalid/">out</a><a href="#top">top</a><img src="data:image/png;base64,AA==">)"
      R"(<img src='/single.png'></body></html>)";
  const std::string css = "body{background:url(../img/bg.png)}\n@font-face{src:url(\"./f.woff\")}\n.x{b:url(/x.png)}";
  const std::string small = pngOf(200 << 10, 1), big = pngOf(2 << 20, 2), logo = pngOf(4096, 3);
  const std::string note("caf\xe9 cr\xe8me\n", 12);
  const std::string huge = randomBytes(50 << 20, 4);
  writeFile(www / "index.html", index);
  writeFile(www / "css/theme/main.css", css);
  writeFile(www / "img/small.png", small);
  writeFile(www / "img/big.png", big);
  writeFile(www / "logo.PNG", logo);
  writeFile(www / "note.txt", note);
  writeFile(www / "sub/index.html", "<p>sub</p>");
  writeFile(www / "a/b", "b file");
  writeFile(www / "my page.html", "<p>spaced</p>");
  writeFile(www / "x", "x file");
  writeFile(www / "huge.bin", huge);
  fs::create_symlink("../id.json", www / "leak");
  // R's own site.
  writeFile(req.data() / "www/index.html", R"(<a href="/page.htm">p</a>)");
  writeFile(req.data() / "www/page.htm", "<p>htm</p>");
  writeFile(req.data() / "www/docs/index.html", "<p>docs</p>");

  // The dev chain with B as its registrar, and B published as a domain bootnode.
  const fs::path info = scratch / "chain.json";
  auto chainProc = std::make_unique<Proc>(
      "chain", "",
      std::vector<std::string>{"node", std::string(QUORVANE_SOURCE_DIR) + "/tests/chain/devchain.mjs", "--host",
                               "198.18.1.1", "--port", "8545", "--registrar", bootWallet.address, "--account",
                               "0x" + bootWallet.private_key + ",100000000000000000000", "--out", info.string()});
  ASSERT_TRUE(eventually([&] { return fs::exists(info); }, 90s)) << "dev chain did not start";
  const Json chainInfo = readJson(info);
  Proc dns("dns", "", dnsRecordArgs("198.18.1.1", 5353, {boot.addr() + "/d"}));
  Proc dns2("dns2", "",
            dnsRecordArgs("198.18.2.1", 5353,
                          {"/ip4/198.18.2.2/tcp/" + std::to_string(kPort) + "/p2p/" + boot.peerId + "/d"}));
  setenv("QUORVANE_DISCOVERY_DOMAIN", "boot.test", 1);
  setenv("QUORVANE_DNS_RESOLVER", "198.18.1.1:5353", 1);
  setenv("QUORVANE_DOH_RESOLVERS", "", 1);
  setenv("QUORVANE_CHAIN_RPC", chainInfo["rpc_url"].get<std::string>().c_str(), 1);
  setenv("QUORVANE_REGISTRY_CONTRACT", chainInfo["contracts"]["registry"].get<std::string>().c_str(), 1);

  boot.start();
  ASSERT_TRUE(boot.waitLine("[ADMIN] Bootnode started successfully", 60s)) << boot.dump();
  owner.start();
  req.start();
  far.start();
  for (QNode* n : {&owner, &req, &far})
    ASSERT_TRUE(n->waitLine("[PEER REGISTRY] Successfully registered with bootnode", 60s)) << n->dump();
  ASSERT_TRUE(req.waitLine("[PROXY] HTTP proxy listening on http://127.0.0.1:8088", 5s)) << req.dump();
  for (QNode* n : {&owner, &req})
    ASSERT_TRUE(eventually([&] { return http(n->name, "GET", "http://127.0.0.1:8080/api/node").status == 200; }, 30s));

  // Names: O and R by route, T by a raw request to B; T then stays as a lying owner.
  ASSERT_EQ(api(owner, "POST", "/api/domain/register", Json{{"domain", "site"}}.dump()), Json({{"success", true}}));
  ASSERT_EQ(api(req, "POST", "/api/domain/register", Json{{"domain", "mine"}}.dump()), Json({{"success", true}}));
  const std::string lies = quorvane::json::compact(Json{
      {"status_code", 200},
      {"headers",
       {{"Content-Type", "text/plain"}, {"X-Evil", "a\r\nSet-Cookie: x=1"}, {"X-Good", "fine"},
        {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}}},
      {"body", "hello world"}});
  const std::string badBase64 = quorvane::json::compact(Json{
      {"status_code", 200}, {"headers", {{"Content-Type", "image/png"}}}, {"body", "!!not base64"}, {"is_base64", true}});
  const std::string forgedPage =
      quorvane::json::compact(Json{{"status_code", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<p>forged</p>"}});
  const Json answers = {{"/lies", lies + "\n"},
                        {"/badb64", badBase64 + "\n"},
                        {"/endless", {{"mode", "endless"}}},
                        {"/silent", {{"mode", "silent"}}},
                        {"*", forgedPage + "\n"}};
  const std::string registerForged =
      quorvane::json::compact(Json{{"Op", "register"}, {"Domain", "forged"}, {"PeerID", tpId}, {"EthAddress", ""}}) +
      "\n";
  writeFile(scratch / "forger.jsonl",
            quorvane::json::compact(Json{{"op", "connect"}, {"addr", boot.addr()}}) + "\n" +
                quorvane::json::compact(Json{{"op", "request"}, {"peer", boot.peerId}, {"protocol", kDomainProtocol},
                                             {"payload", registerForged}}) +
                "\n" + quorvane::json::compact(Json{{"op", "connect"}, {"addr", req.addr()}}) + "\n" +
                quorvane::json::compact(Json{{"op", "serve"}, {"protocol", "/quorvane/http/1.0.0"}, {"answers", answers}}) +
                "\n");
  Proc forger("forger", "wtp",
              {testpeerBin().string(), "--seed", seedHex(tpSeed), "--listen", "/ip4/" + tpIp + "/tcp/4001", "--script",
               (scratch / "forger.jsonl").string(), "--stay"});
  ASSERT_TRUE(forger.wait_line("done", 60s)) << "test peer did not finish";
  for (const auto& l : forger.lines())
    if (l.starts_with("{")) {
      EXPECT_NE(l.find("\"ok\":true"), std::string::npos) << l;
    }
  EXPECT_TRUE(eventually(
      [&] {
        auto d = api(req, "GET", "/api/domains?includeBanned=true")["domains"];
        return d.contains("site.tovr") && d.contains("mine.tovr") && d.contains("forged.tovr");
      },
      30s))
      << api(req, "GET", "/api/domains?includeBanned=true").dump();

  // The slow ones run beside everything else: raw clients that send nothing, stop
  // mid-head or never end a line, and a lying owner that never answers.
  std::vector<Json> rawCases = {
      {{"name", "two words"}, {"send", "GET /\r\n\r\n"}},
      {{"name", "one word"}, {"send", "GARBAGE\r\n\r\n"}},
      {{"name", "four words"}, {"send", "GET http://site.tovr/x HTTP/1.1 extra\r\n\r\n"}},
      {{"name", "line of 1 MiB"}, {"send", "GET /"}, {"pad", 1 << 20}},
      {{"name", "header line over 8 KiB"}, {"send", "GET http://site.tovr/x HTTP/1.1\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n"}},
      {{"name", "silent"}, {"send", ""}},
      {{"name", "head never ends"}, {"send", "GET http://site.tovr/x HTTP/1.1\r\nHost: site.tovr\r\n"}},
      {{"name", "origin form"}, {"send", "GET /a/b?x=1 HTTP/1.1\r\nHost: site.tovr\r\n\r\n"}},
      {{"name", "host with port"}, {"send", "GET http://site.tovr:8080/x HTTP/1.1\r\n\r\n"}},
      {{"name", "other host"}, {"send", "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n"}},
      {{"name", "connect"}, {"send", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"}},
      {{"name", "no host"}, {"send", "GET /x HTTP/1.1\r\n\r\n"}},
      {{"name", "unknown name"}, {"send", "GET http://nope.tovr/ HTTP/1.1\r\n\r\n"}},
      {{"name", "post"}, {"send", "POST http://site.tovr/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"}},
  };
  std::string longHead = "GET http://site.tovr/x HTTP/1.1\r\n";
  while (longHead.size() < (70 << 10)) longHead += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  rawCases.push_back({{"name", "head over 64 KiB"}, {"send", longHead + "\r\n"}});
  writeFile(scratch / "raw.json", Json(rawCases).dump());
  auto raw = std::async(std::launch::async, [&] {
    return run({"ip", "netns", "exec", req.name, "python3", rawHelper().string(), "8088", (scratch / "raw.json").string()},
               90s);
  });
  auto silentOwner = std::async(std::launch::async, [&] { return viaProxy(req.name, "http://forged.tovr/silent", 60s); });

  // Through the proxy: every file byte for byte with its length; the query and the
  // percent escapes do not reach the owner (it is asked for the path alone).
  struct FileCase {
    std::string url;
    int status;
    std::string body;
    std::string type;
  };
  const std::vector<FileCase> files = {
      {"http://site.tovr/", 200, index, "text/html"},
      {"http://site.tovr/index.html", 200, index, "text/html"},
      {"http://site.tovr/css/theme/main.css", 200, css, "text/css"},
      {"http://site.tovr/img/small.png", 200, small, "image/png"},
      {"http://site.tovr/img/big.png", 200, big, "image/png"},
      {"http://site.tovr/logo.PNG", 200, logo, "text/plain"},
      {"http://site.tovr/note.txt", 200, note, "text/plain"},
      {"http://site.tovr/sub/index.html", 200, "<p>sub</p>", "text/html"},
      {"http://site.tovr/sub/", 404, "Not Found", "text/plain"},
      {"http://site.tovr/a/b?x=1", 200, "b file", "text/plain"},
      {"http://site.tovr/my%20page.html", 200, "<p>spaced</p>", "text/html"},
      {"http://site.tovr:8088/x", 200, "x file", "text/plain"},
      {"http://site.tovr/leak", 403, "Forbidden", "text/plain"},
      {"http://site.tovr/missing", 404, "Not Found", "text/plain"},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.url);
    auto f = viaProxy(req.name, c.url);
    EXPECT_EQ(f.status, c.status);
    EXPECT_TRUE(f.body == c.body) << f.body.size() << " bytes, wanted " << c.body.size();
    EXPECT_EQ(f.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(f.header("content-type"), c.type);
    EXPECT_EQ(f.header("connection"), "close");
  }
  // R2 gets the same bytes through B.
  EXPECT_TRUE(eventually([&] { return api(far, "GET", "/api/domains").dump().find("site.tovr") != std::string::npos; },
                         30s))
      << far.dump();
  for (const std::string path : {"/", "/img/big.png", "/note.txt"}) {
    SCOPED_TRACE("relayed " + path);
    auto f = viaProxy(far.name, "http://site.tovr" + path);
    EXPECT_EQ(f.status, 200);
    const std::string& want = path == "/" ? index : path == "/note.txt" ? note : big;
    EXPECT_TRUE(f.body == want) << f.body.size() << " bytes";
    EXPECT_EQ(f.header("content-length"), std::to_string(want.size()));
  }
  EXPECT_TRUE(far.waitLine("[PROXY] Direct connection failed, trying HTTP relay via bootnode...", 1s));
  EXPECT_TRUE(boot.waitLine("[HTTP RELAY] Successfully relayed response (status 200, IsBase64=true)", 1s));
  EXPECT_TRUE(owner.waitLine("[HTTP] GET /a/b", 1s));
  EXPECT_EQ(owner.count("?x=1"), 0) << owner.dump();
  EXPECT_TRUE(owner.waitLine("[HTTP] GET /my page.html", 1s));

  // 50 MiB through the proxy, whole, with R's memory bounded by a few copies of it.
  const long rssBefore = peakRssKiB(req.proc->pid());
  auto hugeFetch = viaProxy(req.name, "http://site.tovr/huge.bin", 120s);
  EXPECT_EQ(hugeFetch.status, 200);
  EXPECT_EQ(hugeFetch.header("content-length"), std::to_string(huge.size()));
  EXPECT_TRUE(hugeFetch.body == huge) << hugeFetch.body.size();
  const long rssAfter = peakRssKiB(req.proc->pid());
  std::cout << "50 MiB fetch: " << hugeFetch.took.count() << " ms, R's peak memory " << rssBefore / 1024 << " -> "
            << rssAfter / 1024 << " MiB\n";
  EXPECT_LT(rssAfter - rssBefore, 768L * 1024) << "KiB";

  // The portal routes: links rewritten into /proxy/, every answer sandboxed, the query
  // left behind, errors by the route's own table.
  const std::string rewritten =
      R"(<html><head><link href="/proxy/site.tovr/css/theme/main.css" rel="stylesheet"></head><body>)"
      R"(<img src="/proxy/site.tovr/img/small.png"><img src="/proxy/site.tovr/img/big.png">)"
      R"(<a href="/proxy/site.tovr/sub/">sub</a><a href="https://example.invalid/">out</a><a href="#top">top</a>)"
      R"(<img src="data:image/png;base64,AA=="><img src='/single.png'></body></html>)";
  struct PortalCase {
    std::string path;
    int status;
    std::string body;  // empty: checked for `contains` only
    std::string contains;
  };
  const std::vector<PortalCase> portal = {
      {"/proxy/site.tovr/", 200, rewritten, ""},
      {"/proxy/site", 200, rewritten, ""},
      {"/proxy/site.tovr/css/theme/main.css", 200,
       "body{background:url(/proxy/site.tovr/css/img/bg.png)}\n@font-face{src:url(\"/proxy/site.tovr/css/theme/f.woff\")}"
       "\n.x{b:url(/proxy/site.tovr/x.png)}",
       ""},
      {"/proxy/site.tovr/img/big.png", 200, big, ""},
      {"/proxy/site.tovr/a/b?x=1", 200, "b file", ""},
      {"/proxy/site.tovr/note.txt", 200, note, ""},
      {"/proxy/site.tovr/missing", 404, "Not Found", ""},
      {"/browse/site.tovr/img/small.png", 200, small, ""},
      {"/proxy/", 400, "Domain required\n", ""},
      {"/proxy/nope.tovr/", 404, "Domain not found: domain not found: nope.tovr\n", ""},
      {"/proxy/mine.tovr/", 200, R"(<a href="/proxy/mine.tovr/page.htm">p</a>)", ""},
      {"/proxy/mine/docs", 200, "<p>docs</p>", ""},
      {"/proxy/forged.tovr/badb64", 500, "", "Failed to decode base64 content: "},
      {"/browse/forged.tovr/badb64", 502, "", "Failed to decode base64 content: "},
  };
  for (const auto& c : portal) {
    SCOPED_TRACE(c.path);
    auto f = viaPortal(req.name, c.path);
    EXPECT_EQ(f.status, c.status);
    if (!c.body.empty()) {
      EXPECT_TRUE(f.body == c.body) << f.body.substr(0, 400);
    }
    if (!c.contains.empty()) {
      EXPECT_NE(f.body.find(c.contains), std::string::npos) << f.body.substr(0, 400);
    }
    EXPECT_EQ(f.header("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups");
    EXPECT_EQ(f.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(f.headers.count("x-content-type-options"), 1u);
  }
  EXPECT_EQ(viaPortal(req.name, "/proxy/mine.tovr/page.htm").header("content-type"), "application/octet-stream");
  EXPECT_TRUE(req.waitLine("[OWN WEBSITE] resourcePath=/docs", 1s)) << req.dump();
  EXPECT_EQ(owner.count("[HTTP] GET /page.htm"), 0) << "R's own site is served without a stream";

  // The lying owner: its unsafe headers dropped, the framing ones recomputed, a body that
  // does not decode refused, an answer without end cut at the cap.
  for (const auto& f : {viaProxy(req.name, "http://forged.tovr/lies"), viaPortal(req.name, "/proxy/forged.tovr/lies")}) {
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "hello world");
    EXPECT_EQ(f.header("x-good"), "fine");
    EXPECT_EQ(f.header("x-evil"), "");
    EXPECT_EQ(f.header("set-cookie"), "");
    EXPECT_EQ(f.header("transfer-encoding"), "");
    EXPECT_EQ(f.headers.count("content-length"), 1u);
    EXPECT_EQ(f.header("content-length"), "11");
  }
  auto badProxy = viaProxy(req.name, "http://forged.tovr/badb64");
  EXPECT_EQ(badProxy.status, 500);
  EXPECT_NE(badProxy.body.find("<p>Failed to decode base64 content: "), std::string::npos) << badProxy.body;
  auto endless = viaProxy(req.name, "http://forged.tovr/endless", 60s);
  EXPECT_EQ(endless.status, 502);
  EXPECT_NE(endless.body.find("Failed to contact peer: failed to decode response: json message exceeds 134217728 bytes"),
            std::string::npos)
      << endless.body;
  EXPECT_EQ(viaProxy(req.name, "http://forged.tovr/").body, "<p>forged</p>");

  // The raw clients and the silent owner, all given up on by their deadlines.
  auto rawOut = raw.get();
  auto rawResults = quorvane::json::parse(rawOut.out);
  ASSERT_TRUE(rawResults && rawResults->is_array()) << rawOut.out;
  std::map<std::string, Json> byName;
  for (const auto& r : *rawResults) byName[r.value("name", "")] = r;
  for (const char* closedAtOnce : {"two words", "one word", "four words", "line of 1 MiB", "header line over 8 KiB",
                                   "head over 64 KiB"}) {
    SCOPED_TRACE(closedAtOnce);
    EXPECT_EQ(byName[closedAtOnce]["bytes"], 0) << byName[closedAtOnce].dump();
    EXPECT_EQ(byName[closedAtOnce]["closed"], true);
    EXPECT_LT(byName[closedAtOnce]["seconds"].get<double>(), 10.0);
  }
  for (const char* slow : {"silent", "head never ends"}) {
    SCOPED_TRACE(slow);
    EXPECT_EQ(byName[slow]["bytes"], 0) << byName[slow].dump();
    EXPECT_EQ(byName[slow]["closed"], true);
    EXPECT_GE(byName[slow]["seconds"].get<double>(), 29.0);
    EXPECT_LT(byName[slow]["seconds"].get<double>(), 40.0);
  }
  const std::vector<std::pair<std::string, std::string>> answered = {
      {"origin form", "HTTP/1.1 200 OK"},     {"host with port", "HTTP/1.1 200 OK"},
      {"other host", "HTTP/1.1 400 Bad Request"}, {"connect", "HTTP/1.1 400 Bad Request"},
      {"no host", "HTTP/1.1 400 Bad Request"},    {"unknown name", "HTTP/1.1 404 Not Found"},
      {"post", "HTTP/1.1 200 OK"},
  };
  for (const auto& [name, line] : answered) {
    SCOPED_TRACE(name);
    EXPECT_EQ(byName[name]["status_line"], line) << byName[name].dump();
    EXPECT_EQ(byName[name]["closed"], true);
  }
  EXPECT_NE(byName["origin form"]["text"].get<std::string>().find("\r\n\r\nb file"), std::string::npos);
  EXPECT_NE(byName["connect"]["text"].get<std::string>().find("Only .tovr domains are supported"), std::string::npos);
  EXPECT_NE(byName["unknown name"]["text"].get<std::string>().find("Domain not found: nope.tovr"), std::string::npos);
  EXPECT_TRUE(owner.waitLine("[HTTP] POST /x", 1s));
  auto silent = silentOwner.get();
  EXPECT_EQ(silent.status, 502);
  EXPECT_GE(silent.took, 29s);
  EXPECT_LT(silent.took, 40s);

  // With the chain gone the portal trusts its cache and still serves.
  chainProc->stop();
  auto noChain = viaPortal(req.name, "/proxy/site.tovr/x");
  EXPECT_EQ(noChain.status, 200);
  EXPECT_EQ(noChain.body, "x file");
  EXPECT_TRUE(req.waitLine("[PROXY] Blockchain verification unavailable for site.tovr", 1s));

  // O killed while it sends the 50 MiB: R's client gets the end of its connection at
  // once, the next request for the site gets B's answer that O cannot be reached, and
  // the proxy goes on serving other sites.
  const int encodings = owner.count("Encoding as base64: huge.bin");
  auto cut = std::async(std::launch::async, [&] { return viaProxy(req.name, "http://site.tovr/huge.bin", 60s); });
  ASSERT_TRUE(eventually([&] { return owner.count("Encoding as base64: huge.bin") > encodings; }, 30s));
  owner.proc->kill();
  auto cutOff = cut.get();
  EXPECT_NE(cutOff.status, 200);
  EXPECT_LT(cutOff.took, 30s);
  auto gone = viaProxy(req.name, "http://site.tovr/", 30s);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "Failed to reach target peer");
  EXPECT_LT(gone.took, 20s);
  EXPECT_EQ(viaProxy(req.name, "http://forged.tovr/").body, "<p>forged</p>");
  EXPECT_TRUE(boot.waitLine("[HTTP RELAY ERROR] Failed to open stream to target:", 1s)) << boot.dump();
}
