#pragma once
// A portal server on a free loopback port, with a fake node and, where a test needs one,
// a web-app tree of its own.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "portal/server.h"
#include "portal/web_browser.h"

namespace quorvane::portal::testing {

inline constexpr const char* kPeerA = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
inline constexpr const char* kPeerB = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
inline constexpr const char* kPeerC = "12D3KooWRNu9R82AP62eXkL4qwc7FPoGeP7v6vKRGJAD2QFTGXmq";

// Fields are read by request threads; tests set them before sending requests.
struct FakeNode final : NodeInfoSource {
  std::string peer_id = kPeerA;
  std::string domain;
  std::vector<std::string> bootnodes;
  bool reachable = false;
  Result<json::Json> private_peers = json::Json::object();
  std::string main_admin;
  std::vector<std::string> sub_admins;
  std::vector<std::string> addrs;

  std::string PeerID() const override { return peer_id; }
  std::string GetMyRegisteredDomain(const Context&) const override { return domain; }
  std::vector<std::string> BootnodePeerIDs() const override { return bootnodes; }
  bool BootnodeReachable() const override { return reachable; }
  Result<json::Json> GetPrivatePeersSettings(const Context&) const override { return private_peers; }
  std::string MainAdminPeerID() const override { return main_admin; }
  bool IsSubAdmin(std::string_view id) const override {
    for (const auto& s : sub_admins)
      if (s == id) return true;
    return false;
  }
  std::vector<std::string> Addrs() const override { return addrs; }
};

class Portal {
 public:
  /// `tree` null: the web app compiled into the library.
  explicit Portal(const StaticTree* tree = nullptr) : node(std::make_shared<FakeNode>()) {
    WebBrowser::Parts parts;
    parts.info = node;
    if (tree != nullptr) parts.portal = tree;
    browser = std::make_unique<WebBrowser>(parts);
    auto s = PortalServer::Listen(*browser, {.port = 0});
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    server->Start();
  }

  int port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_connection_timeout(5);
    c->set_read_timeout(5);
    return c;
  }

  std::shared_ptr<FakeNode> node;
  std::unique_ptr<WebBrowser> browser;
  std::unique_ptr<PortalServer> server;
};

/// Sends `request` as it stands on a fresh connection and returns everything the server
/// wrote before it closed the connection or went quiet for a second.
std::string raw_exchange(int port, const std::string& request);

}  // namespace quorvane::portal::testing
