#include "node/names/domain_client.h"

#include "util/log.h"

namespace quorvane::node {

bool isDomainWriteOp(std::string_view op) noexcept {
  return op == "register" || op == "delete" || op == "admin-delete";
}

namespace {

bool contains(const Error& e, std::string_view what) { return e.message().find(what) != std::string::npos; }

}  // namespace

Result<DomainReply> runDomainRequest(const Context& ctx, std::string_view op, std::string_view domain,
                                     const DomainRing& ring, const DomainExchange& exchange, const DomainWait& wait) {
  if (isDomainWriteOp(op)) {
    Error last("no attempt made");
    for (int retries = 0;;) {
      auto r = exchange(ring.first);
      if (r) return r;
      last = r.error();
      if (contains(last, "failed to open stream") || contains(last, "connection refused")) break;
      if (!contains(last, "already in progress") && !contains(last, "wrong bootnode")) return fail(last);
      if (retries >= kDomainWriteRetries) return fail(last.wrap(fmt::format("bootnode busy after {} retries", retries)));
      ++retries;
      log::line("[BOOTNODE POOL] Bootnode busy, waiting 5s before retry (attempt {})...", retries);
      if (!wait(ctx, kDomainRetryWait)) return fail(ctx.err().value_or(Error("context canceled")));
    }
    log::line("[BOOTNODE POOL] Assigned bootnode unreachable for {}, trying failover", log::sanitize(domain));
    const std::string other = ring.next ? ring.next(ring.first) : std::string();
    if (other.empty() || other == ring.first) return fail(last);
    log::line("[BOOTNODE POOL] Failover to bootnode: {}", other);
    return exchange(other);
  }

  const int attempts = std::max(1, ring.size);
  std::string current = ring.first;
  Error last("no attempt made");
  for (int i = 0; i < attempts; ++i) {
    auto r = exchange(current);
    if (r) return r;
    last = r.error();
    log::line("[BOOTNODE POOL] Bootnode {} failed: {}", current, last);
    std::string next = ring.next ? ring.next(current) : std::string();
    if (next.empty() || next == ring.first || i + 1 >= attempts) break;
    current = std::move(next);
    log::line("[BOOTNODE POOL] Trying next bootnode: {}", current);
  }
  return fail(last.wrap("all bootnodes failed, last error"));
}

}  // namespace quorvane::node
