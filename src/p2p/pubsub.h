#pragma once
// PubSub: GossipSub over a Host, with the library's default parameters and signed
// messages (every message carries its author's signature; unsigned or badly signed
// messages are dropped by the router).
//
// Handles (PubSub, Topic, Subscription) own their bridge objects: destroying one closes
// it. They can be moved, not copied. A closed handle, or one whose Host has been closed,
// answers every call with an error, never a crash. All methods are thread-safe except
// that one Subscription is read by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/host.h"
#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {

struct Message {
  std::string data;     // the payload, as published
  PeerId from;          // the signed author
  PeerId received_from; // the peer that forwarded it to us (the author, or a mesh peer)
  std::string topic;
};

class Subscription {
 public:
  Subscription() = default;
  ~Subscription();
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  [[nodiscard]] bool valid() const noexcept { return handle_.load(std::memory_order_acquire) != 0; }
  /// Waits for the next message (our own publications included). Fails with "context
  /// deadline exceeded" when the deadline (30 s without one) passes first, and with
  /// "subscription cancelled" once cancelled (also from another thread) or once the
  /// router or its host is closed. Blocking.
  Result<Message> next(const Context& ctx);
  /// Ends the subscription; a blocked `next` returns. Idempotent, any thread.
  void cancel();

  static Subscription adopt(std::int64_t handle, std::string topic);

 private:
  std::atomic<std::int64_t> handle_{0};
  std::string topic_;
};

class Topic {
 public:
  Topic() = default;
  ~Topic();
  Topic(Topic&& other) noexcept;
  Topic& operator=(Topic&& other) noexcept;
  Topic(const Topic&) = delete;
  Topic& operator=(const Topic&) = delete;

  [[nodiscard]] bool valid() const noexcept { return handle_.load(std::memory_order_acquire) != 0; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  /// Publishes a signed message (the bytes are copied). Blocking (briefly).
  Status publish(const Context& ctx, std::string_view data);
  /// A new subscription to this topic.
  Result<Subscription> subscribe();
  /// The peers we know to be in this topic.
  [[nodiscard]] std::vector<PeerId> peers() const;
  /// Releases this handle. A topic joined more than once stays joined until its last
  /// handle is closed and its subscriptions are cancelled. Idempotent.
  Status close();

  static Topic adopt(std::int64_t handle, std::string name);

 private:
  std::atomic<std::int64_t> handle_{0};
  std::string name_;
};

class PubSub {
 public:
  /// Starts GossipSub over the host. The router's error is returned unchanged.
  static Result<std::unique_ptr<PubSub>> create(Host& host);
  ~PubSub();
  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  /// Joins a topic. Joining the same name again gives another handle on the same topic.
  Result<Topic> join(const std::string& topic);
  /// Stops the router; topics and subscriptions of it fail from then on. Idempotent.
  void close();

 private:
  explicit PubSub(std::int64_t handle) : handle_(handle) {}
  std::atomic<std::int64_t> handle_{0};
};

}  // namespace quorvane::p2p
