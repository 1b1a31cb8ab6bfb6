#include "p2p/stream.h"

#include <algorithm>
#include <cstring>

#include "netbridge.h"
#include "p2p/bridge.h"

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

Result<std::size_t> Stream::read(const Context& ctx, std::span<std::uint8_t> buf) {
  if (std::size_t n = take_pending(buf)) return n;
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  if (auto e = ctx.err()) return fail(*e);
  if (buf.empty()) return std::size_t{0};
  char* err = nullptr;
  auto n = nb_stream_read(h, buf.data(), static_cast<int64_t>(buf.size()),
                          bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), &err);
  if (n < 0) return fail(Error(bridge::take_text(err)));
  return static_cast<std::size_t>(n);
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
  char* err = nullptr;
  auto n = nb_stream_read_fill(h, buf.data() + got, static_cast<int64_t>(buf.size() - got),
                               bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), &err);
  if (n < 0) {
    std::string why = bridge::take_text(err);
    if (got > 0) return got;
    return fail(Error(std::move(why)));
  }
  return got + static_cast<std::size_t>(n);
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
  char* err = nullptr;
  auto n = nb_stream_write(h, const_cast<std::uint8_t*>(data.data()), static_cast<int64_t>(data.size()),
                           bridge::timeout_ms(ctx, kDefaultIoTimeoutMs), &err);
  if (n < 0) return fail(Error(bridge::take_text(err)));
  return ok();
}

Status Stream::write(const Context& ctx, std::string_view data) {
  return write(ctx, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Status Stream::close_write() {
  auto h = handle_.load(std::memory_order_acquire);
  if (h == 0) return fail(Error(kClosed));
  return bridge::take_status(nb_stream_close_write(h));
}

Status Stream::close() {
  auto h = handle_.exchange(0, std::memory_order_acq_rel);
  if (h == 0) return ok();
  return bridge::take_status(nb_stream_close(h));
}

void Stream::reset() {
  auto h = handle_.exchange(0, std::memory_order_acq_rel);
  if (h != 0) (void)bridge::take_status(nb_stream_reset(h));
}

void Stream::unread(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
}

}  // namespace quorvane::p2p
