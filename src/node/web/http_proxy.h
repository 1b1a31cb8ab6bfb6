#pragma once
// HTTPProxy: the local HTTP proxy for .tovr hosts on 127.0.0.1:<port>. This build makes
// the record (the portal holds it) but has no proxy server yet.

#include <cstdint>

namespace quorvane::node {

class Node;

class HTTPProxy {
 public:
  HTTPProxy(Node* node, std::int64_t port) : node(node), port(port) {}
  Node* node;
  std::int64_t port;
};

}  // namespace quorvane::node
