#include "p2p/bridge.h"

#include <atomic>
#include <cstdlib>

#include "netbridge.h"
#include "p2p/completion.h"

namespace quorvane::p2p::bridge {

namespace {
// C linkage trampolines: the bridge calls plain C function pointers.
extern "C" void c_on_stream(int64_t owner, int64_t stream, const char* protocol, const char* peer,
                            const char* addr) {
  host_on_stream(owner, stream, protocol, peer, addr);
}
extern "C" void c_on_notice(int64_t owner, int kind, const char* peer, const char* addr) {
  host_on_notice(owner, kind, peer, addr);
}
extern "C" int c_gate_secured(int64_t owner, int outbound, const char* peer, const char* addr) {
  return host_gate_secured(owner, outbound, peer, addr);
}
extern "C" char* c_addrs_factory(int64_t owner, const char* addrs) { return host_addrs_factory(owner, addrs); }
extern "C" void c_complete(uint64_t token, int status, int64_t value, const char* data, int64_t len) {
  Completion::on_complete(token, status, value, data, len);
}
extern "C" int c_on_json(int64_t owner, int64_t exchange, const char* protocol, const char* peer, const char* addr,
                         int limited, const char* data, int64_t len, int failed) {
  return host_on_json(owner, exchange, protocol, peer, addr, limited, data, len, failed);
}
extern "C" int c_turn_auth(int64_t owner, const char* user, const char* realm, const char* src, char* pw, int cap) {
  return turn_auth(owner, user, realm, src, pw, cap);
}
extern "C" void c_turn_log(int64_t owner, int level, const char* scope, const char* msg) {
  turn_log(owner, level, scope, msg);
}
}  // namespace

void ensure_callbacks() {
  static std::once_flag once;
  std::call_once(once, [] {
    nb_callbacks cb{};
    cb.on_stream = c_on_stream;
    cb.on_notice = c_on_notice;
    cb.gate_secured = c_gate_secured;
    cb.addrs_factory = c_addrs_factory;
    cb.turn_auth = c_turn_auth;
    cb.turn_log = c_turn_log;
    cb.complete = c_complete;
    cb.on_json = c_on_json;
    nb_register_callbacks(&cb);
  });
}

std::string take_text(char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  nb_free(text);
  return out;
}

Status take_status(char* err) {
  if (err == nullptr) return ok();
  return fail(Error(take_text(err)));
}

long long timeout_ms(const Context& ctx, long long fallback_ms) { return ctx.remaining_ms(fallback_ms); }

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto part = text.substr(0, nl);
    if (!part.empty()) out.emplace_back(part);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

std::string join_addrs(const std::vector<Multiaddr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (a.empty()) continue;
    if (!out.empty()) out += '\n';
    out += a.to_string();
  }
  return out;
}

std::vector<Multiaddr> parse_addrs(std::string_view text) {
  std::vector<Multiaddr> out;
  for (const auto& line : split_lines(text)) {
    if (auto a = Multiaddr::parse(line)) out.push_back(std::move(*a));
  }
  return out;
}

std::vector<PeerId> parse_peers(std::string_view text) {
  std::vector<PeerId> out;
  for (const auto& line : split_lines(text)) {
    if (auto p = PeerId::parse(line)) out.push_back(std::move(*p));
  }
  return out;
}

Multiaddr parse_addr_or_empty(std::string_view text) {
  auto a = Multiaddr::parse(text);
  return a ? std::move(*a) : Multiaddr{};
}

std::int64_t next_owner() {
  static std::atomic<std::int64_t> next{0};
  return ++next;
}

}  // namespace quorvane::p2p::bridge
