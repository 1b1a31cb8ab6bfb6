#pragma once
// TunManager: the node's virtual LAN.
//
// Every node that runs it owns the TUN adapter "quorvane0" with the address 10.0.0.X,
// where X comes from its peer ID (`peerIDToIP`), and carries IP packets between nodes:
// an outbound packet read from the adapter goes to the peer that announced its
// destination address, one packet per "/quorvane/tun/1.0" stream; an inbound stream's
// packet is written to the adapter. Addresses are announced on the pubsub topic
// "/quorvane/lan/ips" at once and every 30 s.
//
// Trust: an announcement counts only when its author (as the pubsub layer verifies it)
// names itself and announces the address derived from its own ID; an inbound packet
// counts only when its source address is the address its sending peer announced.
// Everything else is dropped with one log line.
//
// Order: packets to one peer leave in the order they were read, through the host's
// ordered sending (one send queue per peer in the bridge, whose streams are opened in
// queue order while earlier ones are still on their way), and the receiver's host hands
// one connection's packets to `handleStream` one at a time in the order their streams
// were opened, which keeps that order through one receive queue per peer. A TCP flow over the LAN therefore sees no reordering,
// while the wire stays one packet per stream.
//
// Threads: the manager's tasks (the adapter reader, the announcer, the announcement
// reader and one receiver per peer with packets waiting for the adapter) run on a task
// group it owns; `Close` ends them. The adapter
// handle is replaced by `Recreate` while those run; it is read and swapped under a lock,
// so every reader sees either the old or the new device, and the adapter reader waits
// (instead of failing in a loop) while the device is closed or gone. All public methods
// are thread-safe.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane {
class TaskGroup;
}

namespace quorvane::platform {
class TunDevice;
}

namespace quorvane::p2p {
class Host;
class PubSub;
class Topic;
class Subscription;
struct JsonRequest;
}  // namespace quorvane::p2p

namespace quorvane::node {

inline constexpr const char* kTunInterfaceName = "quorvane0";
inline constexpr int kTunMTU = 1420;
/// Every packet sits at this byte offset of its buffer; the bytes before it carry nothing.
inline constexpr std::size_t windowsPIOffset = 4;
/// The largest packet an inbound stream delivers (more is cut) and the reader's buffer.
inline constexpr std::size_t kMaxPacketSize = 1500;
inline constexpr const char* kTunProtocol = "/quorvane/tun/1.0";
inline constexpr const char* kLanTopic = "/quorvane/lan/ips";
/// Packets waiting to be sent to one peer, and received from one peer for the adapter;
/// more are dropped with a log line.
inline constexpr std::size_t kPeerSendQueueCapacity = 512;
inline constexpr std::size_t kPeerReceiveQueueCapacity = 512;

using IPv4 = std::array<std::uint8_t, 4>;

/// Dotted-decimal text of an address.
std::string ipText(const IPv4& ip);
/// A literal dotted-decimal IPv4 address (four decimal parts 0-255, nothing else).
std::optional<IPv4> parseIPv4(std::string_view text);
/// 10.0.0.X with X the first byte of SHA-256 over the peer ID's multihash bytes (never
/// its text); X = 0 becomes 1.
IPv4 peerIDToIP(const p2p::PeerId& peer);

/// The first 20 bytes of a packet (all of a shorter one) in lower-case hex, as the
/// packet lines show them.
std::string hexPrefix(std::span<const std::uint8_t> bytes);
/// The log line (without the "[TUN] " tag) for which an inbound packet of these bytes is
/// dropped, or nullopt when it is an IPv4 packet fit to deliver.
std::optional<std::string> inboundRejection(std::span<const std::uint8_t> packet);
/// The address an outbound packet is looked up by: bytes 16-19 whatever the IP version;
/// nullopt for a packet under 20 bytes.
std::optional<IPv4> outboundDestination(std::span<const std::uint8_t> packet);
/// True when a command's output says the route is already there ("already exists", or
/// the kernel's "File exists" for the on-link route the address brings).
bool isRouteAlreadyExists(std::string_view output);

/// The payload of one announcement on "/quorvane/lan/ips".
struct IPAnnouncement {
  std::string peerId;
  std::string ip;
};
/// {"peerId": ..., "ip": ...}, compact, in that key order.
std::string encodeAnnouncement(const IPAnnouncement& a);
/// What the announcement reader does with one message of `author`.
struct AnnouncementVerdict {
  std::optional<IPv4> address;  // set: store it for `author`
  std::string logLine;          // set: the message was dropped with this line
};
/// Accepts only a well-formed announcement whose "peerId" is `author` and whose "ip" is
/// the address derived from `author`. Malformed ones and ones naming another peer are
/// skipped silently; a wrong address is dropped with a log line.
AnnouncementVerdict judgeAnnouncement(std::string_view payload, const p2p::PeerId& author);

/// The virtual LAN needs the kernel's TUN clone device; returns its path when present.
/// Errors: "TUN clone device not found at %s: %w".
Result<std::string> EnsureWintunDLL(const std::string& dataDir);
/// Nothing needs installing on this platform: logs so and succeeds.
Status EnsureVCRuntime();

class TunManager : public std::enable_shared_from_this<TunManager> {
 public:
  virtual ~TunManager();
  TunManager(const TunManager&) = delete;
  TunManager& operator=(const TunManager&) = delete;

  /// The own virtual address, 10.0.0.X (set once).
  std::string selfIP;

  /// The address `peer` last announced (text), or nullopt. Takes the read lock.
  [[nodiscard]] virtual std::optional<std::string> GetPeerIP(std::string_view peerId) const;
  [[nodiscard]] std::string GetSelfIP() const { return selfIP; }

  /// False without a device (no command runs); else whether `ip link show` finds the
  /// adapter.
  [[nodiscard]] bool AdapterExists();
  /// Closes the current device, creates and configures a new one; the address, the
  /// announcements and the stream handler stay. Errors: "failed to recreate TUN
  /// interface: %w", "failed to configure interface: %w". Serialised.
  Status Recreate();
  /// Cancels the manager's scope, the subscription and the topic, closes the device
  /// (its error is the result) and waits for the tasks. The stream handler stays; a
  /// packet arriving later fails at the device write.
  Status Close();

  /// Handles one inbound "/quorvane/tun/1.0" stream (the host's ordered handler), given
  /// its bytes as read to its end (at most one packet's worth). Quick: the packet joins
  /// its peer's receive queue, whose task checks it and writes it to the adapter in order.
  void handleStream(const p2p::JsonRequest& request);

 protected:
  /// An empty manager with no device (tests fill in what they need).
  TunManager() = default;

 private:
  friend Result<std::shared_ptr<TunManager>> NewTunManager(const Context&, const std::shared_ptr<p2p::Host>&,
                                                           const std::shared_ptr<p2p::PubSub>&, const std::string&);

  Result<std::shared_ptr<platform::TunDevice>> createInterface();
  Status configureInterface();
  std::shared_ptr<platform::TunDevice> device() const;
  void setDevice(std::shared_ptr<platform::TunDevice> dev);

  void readLoop(const Context& ctx);
  struct Inbound {
    p2p::PeerId peer;
    Result<std::string> message;
  };
  struct ReceiveQueue {
    std::deque<Inbound> packets;
    bool draining = false;  // a receiver task (or the handing thread) owns the queue
    std::chrono::steady_clock::time_point lastPacket{};
    std::condition_variable cv;  // a packet was queued
  };

  /// Looks the destination's peer up, hands the packet to the bridge and then logs it.
  void sendPacket(const IPv4& dst, std::span<const std::uint8_t> packet);
  void receiverLoop(const Context& ctx, const std::string& key);
  void deliverPacket(const Inbound& in);
  void announceLoop(const Context& ctx);
  void announceIP(const Context& ctx);
  void subscribeLoop(const Context& ctx);

  struct PeerEntry {
    p2p::PeerId peer;
    IPv4 ip{};
  };

  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::PubSub> ps_;
  IPv4 self_{};

  mutable std::mutex devMu_;  // guards tun_ and devGen_
  std::condition_variable devCv_;
  std::shared_ptr<platform::TunDevice> tun_;
  std::uint64_t devGen_ = 0;
  std::mutex recreateMu_;

  // Keyed by the peer ID's multihash bytes.
  mutable std::shared_mutex peerIPsMux;
  std::unordered_map<std::string, PeerEntry> peerIPs;

  std::mutex recvMu_;
  std::unordered_map<std::string, ReceiveQueue> recvQueues_;  // keyed as peerIPs

  std::shared_ptr<p2p::Topic> topic_;
  std::shared_ptr<p2p::Subscription> sub_;
  Context ctx_ = Context::background();
  std::shared_ptr<TaskGroup> tasks_;
  std::string dataDir_;
};

/// Creates the running virtual LAN under a child of `ctx`: the address, the adapter
/// (created and configured), the topic and its subscription, the stream handler and the
/// tasks. Errors: "failed to create TUN interface: %w", "failed to configure interface:
/// %w", "failed to join TUN pubsub topic: %w", "failed to subscribe to TUN topic: %w".
Result<std::shared_ptr<TunManager>> NewTunManager(const Context& ctx, const std::shared_ptr<p2p::Host>& host,
                                                  const std::shared_ptr<p2p::PubSub>& ps, const std::string& dataDir);

}  // namespace quorvane::node
