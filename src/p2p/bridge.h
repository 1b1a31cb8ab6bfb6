#pragma once
// Internal to the p2p layer: the glue between the C++ classes and the C ABI of the
// network bridge (netbridge.h). Nothing outside src/p2p includes this header.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/ids/multiaddr.h"
#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p::bridge {

/// Registers the callback table with the bridge once per process. Thread-safe.
void ensure_callbacks();

/// Takes ownership of a text the bridge allocated (may be null) and frees it.
std::string take_text(char* text);
/// The Error of a returned error text (freed), or nullopt-like success when null.
Status take_status(char* err);

/// The time-out in milliseconds for a call under `ctx`: what is left of its deadline, or
/// `fallback_ms` without one.
long long timeout_ms(const Context& ctx, long long fallback_ms);

std::vector<std::string> split_lines(std::string_view text);
std::string join_lines(const std::vector<std::string>& items);
std::string join_addrs(const std::vector<Multiaddr>& addrs);
/// Parses each line; lines that do not parse are skipped.
std::vector<Multiaddr> parse_addrs(std::string_view text);
std::vector<PeerId> parse_peers(std::string_view text);
/// The parsed address, or the empty address for text that does not parse.
Multiaddr parse_addr_or_empty(std::string_view text);

/// Objects that receive callbacks, keyed by the owner value given to the bridge.
template <typename T>
class Registry {
 public:
  void put(std::int64_t owner, std::shared_ptr<T> obj) {
    std::unique_lock lock(mu_);
    objs_[owner] = std::move(obj);
  }
  void erase(std::int64_t owner) {
    std::unique_lock lock(mu_);
    objs_.erase(owner);
  }
  std::shared_ptr<T> get(std::int64_t owner) const {
    std::shared_lock lock(mu_);
    auto it = objs_.find(owner);
    return it == objs_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<T>> objs_;
};

/// A process-wide unique owner value.
std::int64_t next_owner();

}  // namespace quorvane::p2p::bridge

// The callbacks the bridge calls (defined beside the classes they serve).
namespace quorvane::p2p::bridge {
void host_on_stream(std::int64_t owner, std::int64_t stream, const char* protocol, const char* peer,
                    const char* remote_addr);
void host_on_notice(std::int64_t owner, int kind, const char* peer, const char* addr);
int host_gate_secured(std::int64_t owner, int outbound, const char* peer, const char* remote_addr);
char* host_addrs_factory(std::int64_t owner, const char* addrs);
int host_on_json(std::int64_t owner, std::int64_t exchange, const char* protocol, const char* peer,
                 const char* remote_addr, int limited, const char* data, std::int64_t len, int failed);
int turn_auth(std::int64_t owner, const char* user, const char* realm, const char* src_addr, char* password,
              int cap);
void turn_log(std::int64_t owner, int level, const char* scope, const char* msg);
}  // namespace quorvane::p2p::bridge
