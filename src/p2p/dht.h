#pragma once
// Dht: the Kademlia DHT over a Host with the library's default settings (no built-in
// bootstrap peers: it learns peers from the host's connections).
//
// Thread-safe. Closed with its host at the latest; calls after that are errors.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/host.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {

class Dht {
 public:
  static Result<std::unique_ptr<Dht>> create(Host& host);
  ~Dht();
  Dht(const Dht&) = delete;
  Dht& operator=(const Dht&) = delete;

  /// Starts the periodic routing-table refresh.
  Status bootstrap();
  /// The peers in the routing table.
  [[nodiscard]] std::vector<PeerId> routing_peers() const;
  /// Asks the network for the peers closest to `key`. Blocking.
  Result<std::vector<PeerId>> closest_peers(const Context& ctx, const std::string& key);
  void close();

 private:
  explicit Dht(std::int64_t handle) : handle_(handle) {}
  std::atomic<std::int64_t> handle_{0};
};

}  // namespace quorvane::p2p
