#pragma once
// Helpers for the p2p tests: loopback hosts with NAT mapping off, and waiting for
// something that happens on the network's own time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "p2p/host.h"

namespace quorvane::p2p::testing {

/// The request/reply protocol of the tests.
inline const std::string kEcho = "/quorvane/test-echo/1.0.0";

inline HostOptions loopback_options() {
  HostOptions o;
  o.identity = Ed25519PrivateKey::generate().value();
  o.listen_addrs = {Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()};
  o.nat_port_map = false;
  return o;
}

inline std::unique_ptr<Host> make_host(HostOptions o = loopback_options()) {
  auto h = Host::create(std::move(o));
  if (!h) ADD_FAILURE() << "host: " << h.error().message();
  return h ? std::move(*h) : nullptr;
}

/// Polls `pred` until it holds or `timeout` passes.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

/// Holds handlers until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline Context deadline(std::chrono::milliseconds d = std::chrono::seconds(10)) {
  return Context::background().with_timeout(d);
}

/// The host's TCP listen addresses (its listen set also holds "/p2p-circuit").
inline std::vector<Multiaddr> tcp_addrs(const Host& h) {
  std::vector<Multiaddr> out;
  for (auto& a : h.listen_addrs()) {
    if (a.tcp_port()) out.push_back(a);
  }
  return out;
}

/// Connects `a` to `b` through `b`'s TCP listen addresses.
inline void connect(Host& a, Host& b) {
  auto st = a.connect(deadline(), b.id(), tcp_addrs(b));
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace quorvane::p2p::testing
