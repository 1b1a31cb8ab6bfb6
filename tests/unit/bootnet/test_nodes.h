#pragma once
// Nodes for the bootnode-network tests: a bare `Node` record with a loopback host and a
// data folder of its own, the handlers under test registered by hand, and helpers that
// talk to a node the way a peer would.
//
// Each node has its own task group, as built nodes do; `retire` closes the node (tasks,
// handlers, host), and the record is freed with its last reference.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/core/node.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "p2p/stream.h"
#include "util/file.h"
#include "util/task_group.h"

namespace quorvane::node::testing {

using namespace std::chrono_literals;

/// A new empty folder under the temporary folder, removed when the test process exits.
inline std::filesystem::path freshDir(const std::string& name) {
  struct Folders {
    std::vector<std::filesystem::path> paths;
    ~Folders() {
      std::error_code ec;
      for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
  };
  static Folders folders;
  auto dir = std::filesystem::temp_directory_path() /
             ("qv-bootnet-" + std::to_string(::getpid()) + "-" + std::to_string(folders.paths.size()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  folders.paths.push_back(dir);
  return dir;
}

inline p2p::HostOptions loopbackOptions() {
  p2p::HostOptions o;
  o.identity = p2p::Ed25519PrivateKey::generate().value();
  o.listen_addrs = {p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
  o.nat_port_map = false;
  return o;
}

/// A node record with a host (unless `withHost` is false) and an empty data folder.
inline std::shared_ptr<Node> makeNode(const std::string& name, bool bootnode = false, bool withHost = true,
                                      p2p::HostOptions options = loopbackOptions()) {
  auto n = std::make_shared<Node>();
  n->dataDir = freshDir(name).string();
  n->isBootnode = bootnode;
  n->tasks = std::make_shared<TaskGroup>(Context::background(), TaskGroup::Options{.name = name});
  n->ctx = n->tasks->context();
  if (withHost) {
    auto h = p2p::Host::create(std::move(options));
    if (!h) {
      ADD_FAILURE() << "host: " << h.error().message();
    } else {
      n->host = std::shared_ptr<p2p::Host>(std::move(*h));
    }
  }
  return n;
}

/// Ends a node's tasks and closes its host.
inline void retire(const std::shared_ptr<Node>& n) { (void)n->Close(); }

/// The node's TCP listen addresses.
inline std::vector<p2p::Multiaddr> tcpAddrs(const Node& n) {
  std::vector<p2p::Multiaddr> out;
  for (auto& a : n.host->listen_addrs()) {
    if (a.tcp_port()) out.push_back(a);
  }
  return out;
}

/// "/ip4/127.0.0.1/tcp/<port>/p2p/<id>" of the node.
inline std::string fullAddr(const Node& n) { return tcpAddrs(n).at(0).to_string() + "/p2p/" + n.PeerID(); }

/// Makes `boot` a start-up bootstrap bootnode of `n`.
inline void trustBootnode(Node& n, const Node& boot) {
  n.Bootstrap.push_back(fullAddr(boot));
  n.BootnodePeerIDs.push_back(boot.PeerID());
}

inline void connectNodes(Node& from, const Node& to) {
  auto st = from.host->connect(Context::background().with_timeout(10s), to.host->id(), tcpAddrs(to));
  ASSERT_TRUE(st) << st.error().message();
}

using Handler = void (Node::*)(p2p::Stream);

using JsonHandler = std::optional<std::string> (Node::*)(p2p::JsonRequest);

inline void serve(const std::shared_ptr<Node>& n, const std::string& protocol, Handler h) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_stream_handler(protocol, [weak, h](p2p::Stream s) {
    if (auto node = weak.lock()) ((*node).*h)(std::move(s));
  }));
}

inline void serve(const std::shared_ptr<Node>& n, const std::string& protocol, JsonHandler h) {
  std::weak_ptr<Node> weak = n;
  ASSERT_TRUE(n->host->set_json_handler(protocol, [weak, h](p2p::JsonRequest req) -> std::optional<std::string> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    return ((*node).*h)(std::move(req));
  }));
}

/// Writes `payload` raw on a fresh stream from `from` to `to` and closes it, as a push.
inline void sendRaw(Node& from, const Node& to, const std::string& protocol, const std::string& payload) {
  auto ctx = Context::background().with_timeout(10s);
  auto s = from.host->new_stream(ctx, to.host->id(), {protocol});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->write(ctx, payload));
  ASSERT_TRUE(s->close_write());
  // Wait until the receiver has closed its side: the handler is done with the message.
  std::array<std::uint8_t, 16> buf{};
  (void)s->read(ctx, buf);
  (void)s->close();
}

inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

inline std::string readText(const std::filesystem::path& p) {
  auto t = file::read_file(p);
  return t ? *t : std::string();
}

}  // namespace quorvane::node::testing
