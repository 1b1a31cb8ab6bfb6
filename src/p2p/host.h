#pragma once
// Host: the node's libp2p host (go-libp2p behind the network bridge).
//
// Built once from one `HostOptions` record: identity, listen addresses, circuit-relay
// client, address factory, connection gater, connection manager (50/200/2 min), NAT port
// mapping, hole punching, relay service (bootnodes) and autorelay over static relays; all
// else is the library's default: TCP, QUIC, WebTransport and WebRTC transports, Noise and
// TLS security, yamux, identify, ping, the peerstore and the resource manager.
//
// Every method is thread-safe. Methods that take a Context block until done or until the
// Context's deadline (30 s when it has none); the others answer at once. After `close`
// (or on a host that failed half-way) every call is an error or an empty answer, never a
// crash.
//
// Callbacks and their threads:
// - Stream handlers and JSON handlers run on the host's worker threads, one inbound
//   stream per call; a handler may block as long as its stream needs (the bridge never
//   waits for it). A stream handler owns the Stream it is given. A JSON handler is given
//   the first value, already read by the bridge, and its answer is written by the
//   bridge. The workers are bounded (`HostOptions::max_stream_handlers`, with a bounded
//   queue behind them): a stream that finds them full is reset.
// - Outbound exchanges (`request`, `send_and_close`, `new_stream`, `connect`) run inside
//   the bridge on a task of their own; the calling thread waits for their completion
//   and never blocks inside the bridge. `request_async` does not wait: its continuation
//   runs on the bridge's thread that ends the exchange.
// - Connection notices run in order on the host's one notice thread; they should not
//   block for long (later notices wait behind them).
// - The connection gater and the address factory run on the library's own threads while
//   it waits for the answer: they must answer quickly and must not call this Host.
// Closing the host waits for running stream handlers to return (their streams fail at
// once), except a handler that closes the host itself.
//
// Relays: a bootnode sets `relay_service`; an ordinary node lists the bootnodes in
// `static_relays`, and autorelay then holds a reservation on them while the host thinks
// it is not publicly reachable (AutoNAT decides; `force_private_reachability` decides at
// once, for tests and private networks). Streams over a relayed connection are allowed
// unless `OpenOptions::allow_limited` says otherwise, and live under the relay's default
// limits (time and bytes). The library announces a
// relay's circuit addresses only when the relay has public addresses; elsewhere callers
// build "<relay addr>/p2p/<relay>/p2p-circuit" themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/ids/keys.h"
#include "p2p/ids/multiaddr.h"
#include "p2p/ids/peer_id.h"
#include "p2p/stream.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::p2p {

enum class Connectedness {
  NotConnected,
  Connected,  // at least one direct connection
  Limited,    // connected only through a relay (a limited connection)
};

enum class Direction { Inbound, Outbound };

/// Gater decision after the security handshake (the peer is known), for every
/// connection in both directions. Return true to allow.
using ConnectionGater = std::function<bool(Direction direction, const PeerId& peer, const Multiaddr& remote_addr)>;
/// Given the host's current addresses, returns the addresses to announce (identify,
/// `Host::addrs`). The library sorts the result and drops duplicates.
using AddressFactory = std::function<std::vector<Multiaddr>(const std::vector<Multiaddr>& addrs)>;
/// An inbound stream; the handler owns it.
using StreamHandler = std::function<void(Stream stream)>;
/// A connection opened or closed: the remote peer and the connection's remote address.
using ConnectionNotice = std::function<void(const PeerId& peer, const Multiaddr& remote_addr)>;
/// The host started or stopped listening on an address.
using ListenNotice = std::function<void(const Multiaddr& addr)>;

struct HostOptions {
  /// The host's identity (required).
  std::optional<Ed25519PrivateKey> identity;
  /// Listen addresses; empty means "/ip4/0.0.0.0/tcp/0". Tests use 127.0.0.1.
  std::vector<Multiaddr> listen_addrs;
  /// Dial and accept relayed (/p2p-circuit) connections.
  bool relay_client = true;
  /// Address factory; empty keeps the library's addresses.
  AddressFactory address_factory;
  /// Connection gater; empty allows every connection.
  ConnectionGater connection_gater;
  /// Connection manager: trims to `conn_low` once above `conn_high`, sparing connections
  /// younger than `conn_grace`.
  int conn_low = 50;
  int conn_high = 200;
  std::chrono::milliseconds conn_grace = std::chrono::minutes(2);
  /// UPnP / NAT-PMP port mapping. Tests always turn it off: it talks to the gateway.
  bool nat_port_map = true;
  bool hole_punching = true;
  /// Serve as a circuit-relay v2 relay with the library's default limits (bootnodes).
  bool relay_service = false;
  /// Relays for autorelay to take reservations on ("/.../p2p/<id>" addresses, usually
  /// the bootnodes). Autorelay acts only while the host believes it is not publicly
  /// reachable.
  std::vector<Multiaddr> static_relays;
  /// Treat the host as not publicly reachable from the start, so autorelay takes its
  /// reservations at once. Loopback and namespace test networks need it; a real node
  /// leaves it off and lets AutoNAT decide.
  bool force_private_reachability = false;
  /// Treat the host as publicly reachable from the start. The relay service only serves
  /// while the host believes it is public, so a relay on a test network needs it.
  bool force_public_reachability = false;
  /// Inbound streams are handled by at most `max_stream_handlers` threads at once; at
  /// most `max_pending_streams` more wait for one. Past that a new inbound stream is
  /// reset at once (one log line per 10 s tells how many were), so a flood of streams
  /// cannot grow threads or memory without bound.
  std::size_t max_stream_handlers = 1024;
  std::size_t max_pending_streams = 1024;

  /// "/ip4/0.0.0.0/tcp/<port>", or port 0 (system-chosen) when `port` is not above 0.
  static Multiaddr listen_on_port(long long port);
};

/// Where an outbound exchange failed: opening the stream (nothing was sent), writing the
/// request, or reading the reply. Callers that race a direct path against a relay need
/// the stage: only an open failure means the peer surely got nothing.
struct SendError {
  enum class Stage { Open, Write, Read } stage = Stage::Open;
  Error error;
  /// A request whose reply could not be read because the connection to the peer closed
  /// before any of it came: the peer answered nothing (set by `Host::request` and
  /// `request_async`).
  bool connection_lost = false;
};

/// Why `Host::send_ordered` refused a message at once (`done` is then never called).
struct OrderedRefusal {
  /// True when `queue_limit` messages already wait for that peer and protocol: a caller
  /// that may lose this message (a packet) drops it; the queue drains on its own. False
  /// for every other refusal (the host closed, an unreadable peer ID, no protocol).
  bool queue_full = false;
  Error error;  // "send queue full" when queue_full
};

/// How `Host::new_stream` and `Host::request` may reach the peer.
struct OpenOptions {
  /// False: only a full (direct) connection will do. When the peer is reachable only
  /// over a relay circuit the open fails with "no full connection to peer", so bulk
  /// transfers never ride a relay circuit's byte and time limits.
  bool allow_limited = true;
};

/// What `Host::request` does after opening the stream.
struct RequestOptions {
  OpenOptions open{};
  /// Ends the writing half after the request, so a receiver that reads to the end of
  /// the stream sees it. Receivers that read one JSON value do not need it.
  bool close_write = true;
  /// Reads one JSON value back (at most `reply_limit` bytes). False: a one-way message,
  /// the answer is the empty text once written.
  bool expect_reply = true;
  std::size_t reply_limit = 1 << 20;
  /// Someone waits for this exchange: while the peer's replies usually come back within a
  /// fraction of a millisecond, the calling thread spins for the reply rather than sleep
  /// and be woken late, and (with `request`) the bridge keeps the exchange's goroutine
  /// ready for a moment afterwards to take this caller's next request without waking a
  /// thread. Background traffic (pushes) sets it false and sleeps at once.
  bool latency_sensitive = true;
};

/// The first JSON value of an inbound stream, read before the handler runs.
struct JsonRequest {
  PeerId peer;
  Multiaddr remote_addr{};
  std::string protocol;
  /// The value's text exactly as sent (no trailing newline), or why none could be read:
  /// "EOF" (the stream ended first), "unexpected EOF", "json message exceeds 1048576
  /// bytes", "invalid character ...", or a deadline error.
  Result<std::string> message;
  /// True when the stream came over a limited (relayed) connection.
  bool limited = false;
};

/// Handles one JSON request. The returned text (if any) is written back as it is (add a
/// newline when the protocol wants one) and the stream is then closed; nullopt closes
/// it without an answer. Runs on the host's worker threads; may block as long as the
/// exchange needs (a relay waits for its target) within its own deadlines.
using JsonHandler = std::function<std::optional<std::string>(JsonRequest request)>;

struct JsonHandlerOptions {
  /// Deadline for the first value to arrive in full.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  /// Deadline for writing the answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::size_t limit = 1 << 20;
};

/// Caps the processors the network runtime schedules its work on at `n` when it has more;
/// a GOMAXPROCS set in the environment wins. Meant for a node that carries one user's
/// traffic, whose network work is short hand-offs that more processors only spread thin.
void limit_network_processors(int n);

class Host {
 public:
  /// Builds and starts the host. The builder's error is returned unchanged; a missing
  /// identity fails with "missing identity key". Blocking (brief).
  static Result<std::unique_ptr<Host>> create(HostOptions options);

  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Closes every connection, stream, DHT and pubsub of this host and stops its threads.
  /// Idempotent. Blocks until the running stream handlers have returned.
  void close();
  [[nodiscard]] bool closed() const noexcept;

  [[nodiscard]] const PeerId& id() const noexcept { return id_; }
  /// The announced addresses (after the address factory); empty once closed.
  [[nodiscard]] std::vector<Multiaddr> addrs() const;
  /// The addresses the host listens on (before the factory); empty once closed.
  [[nodiscard]] std::vector<Multiaddr> listen_addrs() const;

  /// Routes inbound streams of `protocol` to `handler`, replacing an earlier one.
  Status set_stream_handler(const std::string& protocol, StreamHandler handler);
  /// Routes inbound streams of `protocol` to a request/reply handler: the first JSON
  /// value is read (within `options.read_timeout`, at most `options.limit` bytes) before
  /// `handler` runs, and what it returns is written back. Replaces an earlier handler of
  /// either kind.
  Status set_json_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options = {});
  /// As `set_json_handler`, for protocols whose request is the whole stream, whatever
  /// its bytes: `message` holds them up to the stream's end or its first
  /// `options.limit` bytes (the rest is not read), or fails as a read does ("EOF" for a
  /// stream that ended before its first byte, a deadline or reset error, also after
  /// some bytes). One crossing into C++ per stream instead of one per read.
  Status set_message_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options = {});
  /// For one-way messages whose order matters (IP packets): inbound streams of `protocol`
  /// are read as `set_message_handler` reads them, and the messages of one connection are
  /// handed to `handler` one at a time, in the order the peer opened their streams (see
  /// `send_ordered`); each stream is closed once its handler returned, and what the handler
  /// returns is not written. A message whose predecessor is still on its way waits for it
  /// only briefly (a few milliseconds) before it goes ahead. `handler` runs on a bridge
  /// thread: it must return quickly and must not call this Host.
  Status set_ordered_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options = {});
  /// Stops accepting streams of `protocol`.
  void remove_stream_handler(const std::string& protocol);

  /// Opens a stream for the first of `protocols` that the peer supports, dialling its
  /// peerstore addresses when not connected; relayed connections are used too. Fails
  /// when the peer cannot be reached or supports none of the protocols ("protocols not
  /// supported: ..."). Blocking.
  Result<Stream> new_stream(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                            OpenOptions options = {});

  /// One request/reply exchange: opens a stream as `new_stream` does, writes `request`,
  /// ends the writing half (unless told not to), reads one JSON value back and closes
  /// the stream; all within `ctx` (30 s without a deadline). Returns the reply's text
  /// (no trailing newline; empty when no reply was expected). A stream that ends before
  /// a value starts fails at the Read stage with "EOF". Blocking; thread-safe.
  std::expected<std::string, SendError> request(const Context& ctx, const PeerId& peer,
                                                const std::vector<std::string>& protocols, std::string_view request,
                                                RequestOptions options = {});

  /// What `request_async` hands back: the reply, or the stage that failed.
  using RequestDone = std::function<void(std::expected<std::string, SendError> reply)>;
  /// `request` without waiting for it, for a caller that has other work in flight: starts
  /// the exchange and returns. `done` is called exactly once with what `request` would
  /// have returned: on the calling thread before this returns when the exchange could not
  /// start (host closed, context already ended, bad arguments), otherwise on a bridge
  /// thread when it ends, within `ctx`'s deadline (30 s without one). There `done` must
  /// return quickly and must not call this Host. Thread-safe.
  void request_async(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                     std::string request, RequestOptions options, RequestDone done);

  /// A one-way message in one call into the bridge (in place of open, write and close):
  /// opens a stream as `new_stream` does, within `ctx`; writes all of `data`, within
  /// `write_timeout` counted from the moment the stream is open (without it, within what
  /// is left of `ctx`); then closes the stream, both halves, also after a failed write.
  /// The receiver reads exactly `data` and then the end of the stream. The close's own
  /// outcome is not reported. Blocking; thread-safe.
  std::expected<void, SendError> send_and_close(const Context& ctx, const PeerId& peer,
                                                const std::vector<std::string>& protocols,
                                                std::span<const std::uint8_t> data,
                                                std::optional<std::chrono::milliseconds> write_timeout = {});
  std::expected<void, SendError> send_and_close(const Context& ctx, const PeerId& peer,
                                                const std::vector<std::string>& protocols, std::string_view data,
                                                std::optional<std::chrono::milliseconds> write_timeout = {});

  /// What `send_and_close_async` and `send_ordered` hand back: done, or the stage that failed.
  using SendDone = std::function<void(std::expected<void, SendError> sent)>;
  /// `send_and_close` without waiting for it: starts the exchange and returns, so a caller
  /// with several sends to make starts each at once, on its own thread, with no thread of
  /// its own per send. `done` is called exactly once with what `send_and_close` would have
  /// returned: on the calling thread before this returns when the send could not start
  /// (host closed, context already ended, bad arguments), otherwise on a bridge thread
  /// when it ends, as for `request_async` (it must return quickly and must not call this
  /// Host). `data` is shared, not copied: the bridge reads it in place until the send ends.
  void send_and_close_async(const Context& ctx, const PeerId& peer, const std::vector<std::string>& protocols,
                            std::shared_ptr<const std::string> data,
                            std::optional<std::chrono::milliseconds> write_timeout, SendDone done);

  /// `send_and_close` of the same `data` to each of `peers` at once, in one call into the
  /// bridge: the copies run side by side and the call returns when all have ended (each
  /// within `ctx`'s deadline for its open and `write_timeout` for its write). One outcome
  /// per peer, in the order given. Blocking; thread-safe.
  std::vector<std::expected<void, SendError>> send_each(const Context& ctx, const std::vector<PeerId>& peers,
                                                        const std::vector<std::string>& protocols,
                                                        std::string_view data,
                                                        std::optional<std::chrono::milliseconds> write_timeout = {});

  /// A one-way message that keeps its place: queued in the bridge behind every earlier
  /// `send_ordered` to the same peer and protocol and sent on a stream of its own, over a
  /// full connection only, opened and written within `timeout` of this call. Streams are
  /// opened one after another in queue order without waiting for the receiver, so a
  /// receiver served by `set_ordered_handler` gets the messages in the order sent, and
  /// many can be on their way at once. Returns at once; refused (`queue_full`) when
  /// `queue_limit` messages already wait for that peer and protocol, and when the host is
  /// closed, and then `done` is not called. Otherwise `done` (if set) is called exactly
  /// once, on a bridge thread, when the message was written or its open or write failed;
  /// it must return quickly and must not call this Host. Thread-safe.
  std::expected<void, OrderedRefusal> send_ordered(const PeerId& peer, const std::string& protocol,
                                                   std::span<const std::uint8_t> data,
                                                   std::chrono::milliseconds timeout, std::size_t queue_limit,
                                                   SendDone done = {});

  /// Connects to the peer, first adding `addrs` to the peerstore (for the library's
  /// temporary time-to-live). Returns at once when already connected, also through a
  /// relay. A "/.../p2p/<relay>/p2p-circuit" address dials through that relay (the peer
  /// must hold a reservation there). A peer whose gater refuses us may let this return
  /// before it drops the connection. Blocking.
  Status connect(const Context& ctx, const PeerId& peer, const std::vector<Multiaddr>& addrs = {});

  [[nodiscard]] Connectedness connectedness(const PeerId& peer) const;
  /// Peers with at least one open connection.
  [[nodiscard]] std::vector<PeerId> peers() const;
  /// Remote addresses of the open connections to the peer.
  [[nodiscard]] std::vector<Multiaddr> connection_addrs(const PeerId& peer) const;

  /// Adds addresses to the peer's peerstore entry for `ttl`.
  Status add_addrs(const PeerId& peer, const std::vector<Multiaddr>& addrs, std::chrono::milliseconds ttl);
  /// The peerstore addresses of the peer (what identify and `add_addrs` put there).
  [[nodiscard]] std::vector<Multiaddr> peer_addrs(const PeerId& peer) const;
  /// The protocols the peer announced through identify.
  [[nodiscard]] std::vector<std::string> peer_protocols(const PeerId& peer) const;

  /// Closes every connection to the peer.
  Status close_peer(const PeerId& peer);

  /// Adds a notice handler (kept for the life of the host). Listen notices cover the
  /// addresses opened or closed after `create` returned.
  void on_connected(ConnectionNotice fn);
  void on_disconnected(ConnectionNotice fn);
  void on_listen(ListenNotice fn);
  void on_listen_close(ListenNotice fn);

  /// The bridge handle (for PubSub and Dht of this p2p layer); 0 once closed.
  [[nodiscard]] std::int64_t bridge_handle() const noexcept;

  struct Core;  // callback state shared with the bridge's threads

 private:
  Host(std::shared_ptr<Core> core, PeerId id) : core_(std::move(core)), id_(std::move(id)) {}
  // The bridge call that serves a protocol with one of the exchange forms.
  using ExchangeServe = char* (*)(std::int64_t host, char* protocol, std::int64_t read_timeout_ms,
                                  std::int64_t write_timeout_ms, std::int64_t limit);
  Status set_exchange_handler(const std::string& protocol, JsonHandler handler, JsonHandlerOptions options,
                              ExchangeServe serve);
  std::shared_ptr<Core> core_;
  PeerId id_;
};

}  // namespace quorvane::p2p
