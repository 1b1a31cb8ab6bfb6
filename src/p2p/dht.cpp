#include "p2p/dht.h"

#include "netbridge.h"
#include "p2p/bridge.h"

namespace quorvane::p2p {

Result<std::unique_ptr<Dht>> Dht::create(Host& host) {
  auto h = host.bridge_handle();
  if (h == 0) return fail("host closed");
  int64_t d = 0;
  if (auto st = bridge::take_status(nb_dht_new(h, &d)); !st) return fail(st.error());
  return std::unique_ptr<Dht>(new Dht(d));
}

Dht::~Dht() { close(); }

Status Dht::bootstrap() {
  auto h = handle_.load();
  if (h == 0) return fail("dht closed");
  return bridge::take_status(nb_dht_bootstrap(h));
}

std::vector<PeerId> Dht::routing_peers() const {
  auto h = handle_.load();
  if (h == 0) return {};
  char* out = nullptr;
  if (!bridge::take_status(nb_dht_routing_peers(h, &out))) return {};
  return bridge::parse_peers(bridge::take_text(out));
}

Result<std::vector<PeerId>> Dht::closest_peers(const Context& ctx, const std::string& key) {
  auto h = handle_.load();
  if (h == 0) return fail("dht closed");
  if (auto e = ctx.err()) return fail(*e);
  char* out = nullptr;
  auto st = bridge::take_status(
      nb_dht_closest_peers(h, const_cast<char*>(key.c_str()), bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), &out));
  if (!st) return fail(st.error());
  return bridge::parse_peers(bridge::take_text(out));
}

void Dht::close() {
  if (auto h = handle_.exchange(0); h != 0) nb_dht_close(h);
}

}  // namespace quorvane::p2p
