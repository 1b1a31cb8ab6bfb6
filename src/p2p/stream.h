#pragma once
// Stream: one libp2p stream, inbound (handed to a stream handler) or outbound
// (`Host::new_stream`).
//
// A Stream owns its bridge handle: destroying it closes the stream. It can be moved, not
// copied. A default-constructed or closed Stream answers every call with an error, never
// a crash; so does a stream whose host has been closed.
//
// Threads: one thread may read while another writes; `close`, `reset` and the accessors
// may be called from any thread at any time (a `close` or `reset` from another thread
// ends a blocked read or write with an error). Two concurrent reads, or two concurrent
// writes, are not allowed. Moving a Stream while another thread uses it is not allowed.
//
// Reads come from what the bridge has read ahead, and wait (on a completion, never inside
// the bridge) only when nothing is there. Writes are queued and written in order by the
// bridge; a write waits only while more than about 1 MiB is still queued, and a failure
// of queued bytes is reported by the next write, `flush`, `close_write` or `close`. Every
// wait ends when it is done, the stream fails, or the Context's deadline passes; a Context
// without a deadline gives each call 30 s.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/ids/multiaddr.h"
#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {

/// Time given to a blocking call whose Context has no deadline.
inline constexpr long long kDefaultIoTimeoutMs = 30'000;

class Stream {
 public:
  Stream() = default;
  ~Stream();
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// True until the stream is closed or reset (or when it never was a stream).
  [[nodiscard]] bool valid() const noexcept { return handle_.load(std::memory_order_acquire) != 0; }

  /// Reads at least one byte into `buf` (at most its size). Returns the count, or 0 at
  /// the end of the stream (the peer closed its writing half). Blocking.
  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buf);
  /// Reads until `buf` is full, the stream ends or the context's deadline passes, in one
  /// bridge crossing; for bulk copies, where a read per arriving frame costs more than
  /// the copy. Returns the count: short only when the stream ended, failed or timed out
  /// after some bytes (the next call reports that), 0 at the end of the stream.
  Result<std::size_t> read_fill(const Context& ctx, std::span<std::uint8_t> buf);
  /// Reads until `buf` is full. Fails with "unexpected EOF" when the stream ends first.
  Status read_full(const Context& ctx, std::span<std::uint8_t> buf);
  /// Reads everything until the end of the stream, at most `limit` bytes; more fails
  /// with "stream data exceeds <limit> bytes".
  Result<std::string> read_all(const Context& ctx, std::size_t limit);

  /// Queues all of `data` for writing (see above).
  Status write(const Context& ctx, std::span<const std::uint8_t> data);
  Status write(const Context& ctx, std::string_view data);
  /// Waits until every queued byte has been written; fails when one could not be.
  Status flush(const Context& ctx);

  /// Ends the writing half after the queued bytes: the peer reads the end of the stream;
  /// reading goes on. Fails when queued bytes could not be written.
  Status close_write();
  /// Writes what is queued, closes both halves and releases the stream. Idempotent; an
  /// error reports that queued bytes or the close failed (the stream is released either
  /// way).
  Status close();
  /// Aborts the stream (the peer sees a reset) and releases it. Idempotent.
  void reset();

  /// The remote peer, the remote address of the connection and the protocol ID
  /// negotiated; fixed for the life of the stream.
  [[nodiscard]] const PeerId& remote_peer() const noexcept { return peer_; }
  [[nodiscard]] const Multiaddr& remote_addr() const noexcept { return addr_; }
  [[nodiscard]] const std::string& protocol() const noexcept { return protocol_; }

  /// Puts bytes back in front of the unread data: the next read returns them first.
  /// Used by readers that must stop at a message boundary (see json_stream.h).
  void unread(std::span<const std::uint8_t> bytes);

  /// Wraps a bridge stream handle (internal to the p2p layer).
  static Stream adopt(std::int64_t handle, std::string protocol, PeerId peer, Multiaddr addr);

 private:
  std::atomic<std::int64_t> handle_{0};
  std::string protocol_;
  PeerId peer_;
  Multiaddr addr_;
  std::vector<std::uint8_t> pending_;  // bytes put back by `unread`, served first
  /// Moves as many put-back bytes as fit into `buf`; their count.
  std::size_t take_pending(std::span<std::uint8_t> buf);
};

}  // namespace quorvane::p2p
