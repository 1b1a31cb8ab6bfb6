#include "p2p/stream.h"

#include <algorithm>
#include <cstring>

#include "netbridge.h"
#include "p2p/bridge.h"
#include "p2p/completion.h"

namespace quorvane::p2p {

namespace {
constexpr const char* kClosed = "stream closed";
}

Stream Stream::adopt(std::int64_t handle, std::string protocol, PeerId peer, Multiaddr addr) {
  Stream s;
  s.handle_.store(handle, std::memory_order_release);
  s.protocol_ = std::move(protocol);
  s.peer_ = std::move(peer);
  s.addr_ = std::move(addr);
  return s;
}

Stream::~Stream() { (void)close(); }

Stream::Stream(Stream&& other) noexcept
    : handle_(other.handle_.exchange(0)),
      protocol_(std::move(other.protocol_)),
      peer_(std::move(other.peer_)),
      addr_(std::move(other.addr_)),
      pending_(std::move(other.pending_)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_.store(other.handle_.exchange(0), std::memory_order_release);
    protocol_ = std::move(other.protocol_);
    peer_ = std::move(other.peer_);
    addr_ = std::move(other.addr_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

std::size_t Stream::take_pending(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), pending_.size());
  if (n == 0) return 0;
  std::memcpy(buf.data(), pending_.data(), n);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

namespace {

// How a wait for the bridge spins before it sleeps. A read waits for the peer, often
// for a reply that is about to come, so it spins the usual short time. A writer waits
// only when its queue is full, which in a bulk copy lasts until the network has taken a
// good part of a megabyte: spinning then only takes a processor from the goroutines that
// are moving the bytes.
enum class Spin { kUsual, kNone };

// Waits for an operation the bridge answered with NB_PENDING, or releases the token of
// one it answered at once.
void settle(bridge::Completion& c, std::int64_t r, Spin spin) {
  if (r != NB_PENDING) {
    c.cancel_token();
  } else if (spin == Spin::kNone) {
    c.wait(std::chrono::nanoseconds(0));
  } else {
    c.wait();
  }
}

// The outcome of a write or flush: the bridge's answer `r` (with its error text `err`), or
// the completion's when it answered NB_PENDING.
Status settled(bridge::Completion& c, std::int64_t r, char* err, Spin spin) {
  settle(c, r, spin);
  if (r == NB_PENDING) {
    if (c.status != 0) return fail(Error(std::move(c.data)));
    return ok();
  }
  if (r < 0) return fail(Error(bridge::take_text(err)));
  return ok();
}

// One bridge read into `buf`, waiting for it when nothing has been read ahead.
Result<std::size_t> bridge_read(std::int64_t h, const Context& ctx, std::span<std::uint8_t> buf, bool fill) {
  auto c = bridge::Completion::make();
  char* err = nullptr;
  const auto r = nb_stream_read(h, buf.data(), static_cast<int64_t>(buf.size()),
                                bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), fill ? 1 : 0, c->token(), &err);
  settle(*c, r, Spin::kUsual);
  if (r == NB_PENDING) {
    if (c->status != 0) return fail(Error(std::move(c->data)));
    return static_cast<std::size_t>(c->value);
  }
  if (r < 0) return fail(Error(bridge::take_text(err)));
  return static_cast<std::size_t>(r);
}

// Waits for the write queue to empty; the queued writes carry their own deadlines, so
// the flush always ends within them.
Status flush_handle(std::int64_t h) {
  auto c = bridge::Completion::make();
  char* err = nullptr;
  const auto r = nb_stream_flush(h, c->token(), &err);
  return settled(*c, r, err, Spin::kUsual);
}

}  // namespace

Result<std::size_t> Stream::read(const Context& ctx, std::span<std::uint8_t> buf) {
  if (std::size_t n = take_pending(buf)) return n;
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  if (auto e = ctx.err()) return fail(*e);
  if (buf.empty()) return std::size_t{0};
  return bridge_read(h, ctx, buf, false);
}

Result<std::size_t> Stream::read_fill(const Context& ctx, std::span<std::uint8_t> buf) {
  const std::size_t got = take_pending(buf);
  if (got > 0 && got == buf.size()) return got;
  // Bytes already taken are returned; what stopped the read is met again on the next call.
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) {
    if (got > 0) return got;
    return fail(Error(kClosed));
  }
  if (auto e = ctx.err()) {
    if (got > 0) return got;
    return fail(*e);
  }
  if (buf.empty()) return std::size_t{0};
  auto n = bridge_read(h, ctx, buf.subspan(got), true);
  if (!n) {
    if (got > 0) return got;
    return fail(n.error());
  }
  return got + *n;
}

Status Stream::read_full(const Context& ctx, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = read(ctx, buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    got += *n;
  }
  return ok();
}

Result<std::string> Stream::read_all(const Context& ctx, std::size_t limit) {
  std::string out;
  std::uint8_t buf[16 * 1024];
  for (;;) {
    auto n = read(ctx, buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail("stream data exceeds {} bytes", limit);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

Status Stream::write(const Context& ctx, std::span<const std::uint8_t> data) {
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  if (auto e = ctx.err()) return fail(*e);
  if (data.empty()) return ok();
  auto c = bridge::Completion::make();
  char* err = nullptr;
  const auto r = nb_stream_write(h, const_cast<std::uint8_t*>(data.data()), static_cast<int64_t>(data.size()),
                                 bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), c->token(), &err);
  return settled(*c, r, err, Spin::kNone);
}

Status Stream::write(const Context& ctx, std::string_view data) {
  return write(ctx, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Status Stream::flush(const Context& ctx) {
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  if (auto e = ctx.err()) return fail(*e);
  return flush_handle(h);
}

Status Stream::close_write() {
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  if (auto st = flush_handle(h); !st) return st;
  return bridge::take_status(nb_stream_close_write(h));
}

Status Stream::close() {
  auto h = handle_.exchange(0, std::memory_order_acq_rel);
  if (h == 0) return ok();
  auto flushed = flush_handle(h);
  auto closed = bridge::take_status(nb_stream_close(h));
  if (!flushed) return flushed;
  return closed;
}

void Stream::reset() {
  auto h = handle_.exchange(0, std::memory_order_acq_rel);
  if (h != 0) (void)bridge::take_status(nb_stream_reset(h));
}

void Stream::unread(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
}

}  // namespace quorvane::p2p
