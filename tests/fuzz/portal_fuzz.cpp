// The portal's route bodies through the router: an input is a route (by its place in
// the route table, or a free path for the web app), a method, a query and a body, served
// by a WebBrowser over a node with a loopback host and no peers, whose own ID is the main
// administrator's (so those routes work too). Every status set is 100 to 599,
// and a JSON answer is valid JSON.
//
// Routes whose work leaves the data folder are not fuzzed: restarts and updates, opening
// folders (starts a program), the TUN device (creates interfaces), the port scan and the
// LAN proxy (reach other hosts), the whole-program backup (seconds per call), and the long
// polls and event streams (wait by design).

#include <cstdlib>
#include <string>
#include <string_view>

#include "portal/web_browser.h"
#include "support/mem_stream.h"
#include "support/test_node.h"

using namespace quorvane;

namespace {

bool fuzzable(std::string_view path) {
  for (std::string_view no : {"/api/restart", "/api/updates/", "/api/admin/bootnodes/restart",
                              "/api/admin/bootnodes/update", "/api/backup/open-folder", "/api/file/open-location",
                              "/api/tun/", "/api/portscan", "/api/backup/create", "/api/message/poll", "/api/nudge/poll",
                              "/api/call/signals", "/api/games/poker/events"})
    if (path.starts_with(no)) return false;
  return true;
}

// "a=1&b=2" into the request's parameters (no percent-decoding: the router's callers
// get what the HTTP parser gives, and that parser is not under test here).
void addQuery(portal::Request& req, std::string_view q) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    req.params.emplace(std::string(part.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto n = fuzz::testNode("portal", true, true);
  static portal::WebBrowser browser(portal::WebBrowser::ForNode(*n, nullptr));
  static const auto routes = portal::WebBrowser::routes();
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  portal::Request req;
  static constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"};
  req.method = kMethods[data[1] % std::size(kMethods)];
  auto nl = in.find('\n');
  std::string_view query = in.substr(0, nl);
  req.body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
  if (data[0] < routes.size()) {
    req.path = std::string(routes[data[0]].path);
  } else {
    // A free path for the web app and the other prefixes; the query line is the path.
    auto q = query.find('?');
    req.path = "/" + std::string(query.substr(0, q));
    if (req.path.starts_with("/lanproxy/") || req.path.starts_with("/proxy/") || req.path.starts_with("/browse/"))
      return 0;
    query = q == std::string_view::npos ? "" : query.substr(q + 1);
  }
  if (!fuzzable(req.path)) return 0;
  addQuery(req, query);
  req.set_header("Host", "127.0.0.1:8080");
  req.set_header("Content-Type", "application/json");
  portal::Response res;
  browser.ServeHTTP(req, res);
  // -1: not set by the handler; the server answers 200 then.
  if (res.status != -1 && (res.status < 100 || res.status > 599)) std::abort();
  if (res.get_header_value("Content-Type").starts_with("application/json") && !res.body.empty() &&
      !json::parse(res.body))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietStdout();
  return 0;
}
