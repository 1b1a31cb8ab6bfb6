#include "node/lan/tun_manager.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "p2p/host.h"
#include "p2p/ids/encoding.h"
#include "p2p/pubsub.h"
#include "p2p/stream.h"
#include "platform/process.h"
#include "platform/tun.h"
#include "util/json.h"
#include "util/log.h"
#include "util/task_group.h"

namespace quorvane::node {

namespace {

constexpr auto kAnnouncePeriod = std::chrono::seconds(30);
// An inbound packet's read.
constexpr auto kPacketReadTimeout = std::chrono::seconds(30);
// An outbound packet's open and write. An IP packet this late is worth nothing to its
// flow, and a peer that stalls holds up only its own queue for this long.
constexpr auto kPacketSendTimeout = std::chrono::seconds(5);
constexpr auto kCloseWait = std::chrono::seconds(10);
constexpr auto kCommandTimeout = std::chrono::seconds(30);
// A peer whose last packet came this recently has a busy flow: its packets go through
// its receive queue (see handleStream).
constexpr auto kBusyFlow = std::chrono::milliseconds(2);
// The adapter reader's pause after a read error on a device that is still usable.
constexpr auto kReadRetryPause = std::chrono::milliseconds(500);

// Peer IDs on the packet path are cut to 8 characters.
std::string packetId(const std::string& id) { return id.substr(0, 8); }

IPv4 bytesAt(std::span<const std::uint8_t> p, std::size_t at) { return {p[at], p[at + 1], p[at + 2], p[at + 3]}; }

std::string keyOf(const p2p::PeerId& peer) { return std::string(peer.bytes().begin(), peer.bytes().end()); }

// "exit status N" for a command that ran and failed, or the start error.
std::optional<std::string> commandFailure(const Result<platform::ProcessOutput>& r) {
  if (!r) return r.error().message();
  if (r->exitCode != 0) return fmt::format("exit status {}", r->exitCode);
  return std::nullopt;
}

Result<platform::ProcessOutput> runIp(const std::vector<std::string>& args) {
  return platform::runProcess("ip", args, kCommandTimeout);
}

}  // namespace

std::string ipText(const IPv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

std::optional<IPv4> parseIPv4(std::string_view text) {
  IPv4 out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (part < 4) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::size_t len = end - pos;
    if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + pos, text.data() + end, value);
    if (value > 255) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part < 4) {
      if (end >= text.size() || text[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return out;
}

IPv4 peerIDToIP(const p2p::PeerId& peer) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(peer.bytes().data(), peer.bytes().size(), digest);
  std::uint8_t x = digest[0] == 0 ? 1 : digest[0];
  return {10, 0, 0, x};
}

std::string hexPrefix(std::span<const std::uint8_t> bytes) {
  return p2p::encoding::hex_encode(bytes.first(std::min<std::size_t>(bytes.size(), 20)));
}

std::optional<std::string> inboundRejection(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return fmt::format("handleStream packet too small: {} bytes", packet.size());
  int version = packet[0] >> 4;
  if (version != 4)
    return fmt::format("handleStream dropping non-IPv4 packet (version={}, likely IPv6 link-local)", version);
  int ihl = packet[0] & 0x0f;
  if (ihl < 5) return fmt::format("handleStream invalid IHL={} words", ihl);
  if (packet.size() < static_cast<std::size_t>(ihl) * 4)
    return fmt::format("handleStream packet too small for IHL={} bytes, got {}", ihl * 4, packet.size());
  return std::nullopt;
}

std::optional<IPv4> outboundDestination(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) return std::nullopt;
  return bytesAt(packet, 16);
}

bool isRouteAlreadyExists(std::string_view output) {
  return output.find("already exists") != std::string_view::npos ||
         output.find("The object already exists") != std::string_view::npos ||
         output.find("File exists") != std::string_view::npos;
}

std::string encodeAnnouncement(const IPAnnouncement& a) {
  json::Record r;
  r["peerId"] = a.peerId;
  r["ip"] = a.ip;
  return json::compact(r);
}

AnnouncementVerdict judgeAnnouncement(std::string_view payload, const p2p::PeerId& author) {
  AnnouncementVerdict v;
  auto parsed = json::parse(payload);
  if (!parsed || !parsed->is_object()) return v;
  auto idIt = parsed->find("peerId");
  auto ipIt = parsed->find("ip");
  if (idIt == parsed->end() || !idIt->is_string() || ipIt == parsed->end() || !ipIt->is_string()) return v;
  auto named = p2p::PeerId::parse(idIt->get<std::string>());
  if (!named || !(*named == author)) return v;
  const std::string ip = ipIt->get<std::string>();
  auto addr = parseIPv4(ip);
  if (!addr || *addr != peerIDToIP(author)) {
    v.logLine = fmt::format("[TUN] Ignoring announcement of {} from {}: not the address of its peer ID",
                            log::sanitize(ip), author.str());
    return v;
  }
  v.address = *addr;
  return v;
}

Result<std::string> EnsureWintunDLL(const std::string&) {
  struct stat st {};
  if (::stat(platform::kTunCloneDevice, &st) != 0)
    return fail("TUN clone device not found at {}: stat {}: {}", platform::kTunCloneDevice,
                platform::kTunCloneDevice, std::strerror(errno));
  return std::string(platform::kTunCloneDevice);
}

Status EnsureVCRuntime() {
  log::line("[VC_REDIST] Nothing to install on Linux: the TUN driver is part of the kernel");
  return ok();
}

// ---- Creation and teardown ----------------------------------------------------------------

Result<std::shared_ptr<TunManager>> NewTunManager(const Context& ctx, const std::shared_ptr<p2p::Host>& host,
                                                  const std::shared_ptr<p2p::PubSub>& ps, const std::string& dataDir) {
  if (!host || !ps) return fail("failed to create TUN interface: the node has no host");
  std::shared_ptr<TunManager> m(new TunManager());
  m->host_ = host;
  m->ps_ = ps;
  m->dataDir_ = dataDir;
  m->self_ = peerIDToIP(host->id());
  m->selfIP = ipText(m->self_);
  log::line("[TUN] Self IP: {} (from peer ID: {})", m->selfIP, host->id().str());
  m->ctx_ = ctx.with_cancel();

  log::line("[TUN] ⏳ Creating TUN interface (this may take a moment)...");
  auto dev = m->createInterface();
  if (!dev) {
    m->ctx_.cancel();
    return fail(dev.error().wrap("failed to create TUN interface"));
  }
  log::line("[TUN] ✓ TUN interface created successfully");
  m->setDevice(*dev);
  auto closeAll = [&] {
    (void)(*dev)->close();
    m->ctx_.cancel();
  };

  log::line("[TUN] ⏳ Configuring TUN interface (this may take a moment)...");
  if (auto st = m->configureInterface(); !st) {
    closeAll();
    return fail(st.error().wrap("failed to configure interface"));
  }
  log::line("[TUN] ✓ TUN interface configured successfully");

  auto topic = ps->join(kLanTopic);
  if (!topic) {
    closeAll();
    return fail(topic.error().wrap("failed to join TUN pubsub topic"));
  }
  m->topic_ = std::make_shared<p2p::Topic>(std::move(*topic));
  auto sub = m->topic_->subscribe();
  if (!sub) {
    closeAll();
    (void)m->topic_->close();
    return fail(sub.error().wrap("failed to subscribe to TUN topic"));
  }
  m->sub_ = std::make_shared<p2p::Subscription>(std::move(*sub));

  std::weak_ptr<TunManager> weak = m;
  (void)host->set_ordered_handler(
      kTunProtocol,
      [weak](p2p::JsonRequest r) -> std::optional<std::string> {
        if (auto mgr = weak.lock()) mgr->handleStream(r);
        return std::nullopt;
      },
      p2p::JsonHandlerOptions{.read_timeout = kPacketReadTimeout, .limit = kMaxPacketSize});

  m->tasks_ = std::make_shared<TaskGroup>(m->ctx_, TaskGroup::Options{.name = "tun", .max_threads = 128});
  TunManager* raw = m.get();  // the group is closed before the manager goes away
  m->tasks_->spawn("tun-read", [raw](const Context& c) { raw->readLoop(c); });
  m->tasks_->spawn("tun-announce", [raw](const Context& c) { raw->announceLoop(c); });
  m->tasks_->spawn("tun-subscribe", [raw](const Context& c) { raw->subscribeLoop(c); });
  log::line("[TUN] TUN interface {} initialized successfully", kTunInterfaceName);
  return m;
}

TunManager::~TunManager() {
  ctx_.cancel();
  if (sub_) sub_->cancel();
  if (auto dev = device()) (void)dev->close();
  if (tasks_) tasks_->close(kCloseWait);
}

Status TunManager::Close() {
  ctx_.cancel();
  if (sub_) sub_->cancel();
  if (topic_) (void)topic_->close();
  Status result = ok();
  if (auto dev = device()) result = dev->close();
  devCv_.notify_all();
  if (tasks_) tasks_->close(kCloseWait);
  return result;
}

std::shared_ptr<platform::TunDevice> TunManager::device() const {
  std::lock_guard lock(devMu_);
  return tun_;
}

void TunManager::setDevice(std::shared_ptr<platform::TunDevice> dev) {
  {
    std::lock_guard lock(devMu_);
    tun_ = std::move(dev);
    ++devGen_;
  }
  devCv_.notify_all();
}

// ---- The adapter ----------------------------------------------------------------------------

Result<std::shared_ptr<platform::TunDevice>> TunManager::createInterface() {
  const std::string clone = platform::kTunCloneDevice;
  log::line("[TUN] Looking for the TUN clone device at: {}", clone);
  auto present = EnsureWintunDLL(dataDir_);
  if (!present) {
    log::line("[TUN] ✗ Error accessing {}: {}", clone, present.error());
    return fail(present.error());
  }
  log::line("[TUN] Creating TUN adapter '{}'...", kTunInterfaceName);
  auto dev = platform::TunDevice::create(kTunInterfaceName, kTunMTU);
  if (!dev) {
    std::string msg = fmt::format(
        "failed to create TUN adapter: {}\n\n[TUN] Troubleshooting:\n  - Clone device: {}\n  - Error likely means: "
        "the process runs without root rights (CAP_NET_ADMIN), or another adapter already holds the name '{}'",
        dev.error(), clone, kTunInterfaceName);
    log::line("[TUN] {}", msg);
    return fail("{}", msg);
  }
  log::line("[TUN] ✓ Created TUN adapter: {}", kTunInterfaceName);
  return std::shared_ptr<platform::TunDevice>(std::move(*dev));
}

Status TunManager::configureInterface() {
  const std::string name = kTunInterfaceName;
  log::line("[TUN] Configuring Linux interface {} with IP {}", name, selfIP);
  log::line("[TUN] Step 1/3: Setting IP address {}...", selfIP);
  auto addr = runIp({"addr", "add", selfIP + "/24", "dev", name});
  if (auto err = commandFailure(addr)) {
    std::string out = addr ? addr->output : "";
    log::line("[TUN] Error setting IP: {}\nOutput: {}", *err, out);
    return fail("failed to set IP address: {}\nCommand output: {}", *err, out);
  }
  log::line("[TUN] ✓ IP address set successfully");
  // The prefix length given with the address already sets the mask.
  log::line("[TUN] Step 2/3: Setting subnet mask...");
  log::line("[TUN] ✓ Subnet mask set successfully");
  auto up = runIp({"link", "set", name, "up"});
  if (auto err = commandFailure(up)) {
    std::string out = up ? up->output : "";
    log::line("[TUN] Error bringing the interface up: {}\nOutput: {}", *err, out);
    return fail("failed to bring interface up: {}\nCommand output: {}", *err, out);
  }
  log::line("[TUN] Step 3/3: Adding route 10.0.0.0/24...");
  auto route = runIp({"route", "add", "10.0.0.0/24", "dev", name});
  if (auto err = commandFailure(route)) {
    std::string out = route ? route->output : "";
    if (route && isRouteAlreadyExists(out)) {
      log::line("[TUN] ⚠ Route already exists (that's OK)");
    } else {
      log::line("[TUN] Error adding route: {}\nOutput: {}", *err, out);
      return fail("failed to add route: {}\nCommand output: {}", *err, out);
    }
  } else {
    log::line("[TUN] ✓ Route added successfully");
  }
  log::line("[TUN] ✓ Linux interface configured successfully! Interface '{}' is ready at {}", name, selfIP);
  return ok();
}

bool TunManager::AdapterExists() {
  if (!device()) return false;
  auto r = runIp({"link", "show", kTunInterfaceName});
  if (auto err = commandFailure(r)) {
    log::line("[TUN] Adapter check failed: {}", *err);
    return false;
  }
  return r->output.find(kTunInterfaceName) != std::string::npos;
}

Status TunManager::Recreate() {
  std::lock_guard serial(recreateMu_);
  log::line("[TUN] Recreating TUN adapter...");
  if (auto old = device()) {
    log::line("[TUN] Closing old TUN device...");
    (void)old->close();
  }
  log::line("[TUN] Creating new TUN interface...");
  auto dev = createInterface();
  if (!dev) return fail(dev.error().wrap("failed to recreate TUN interface"));
  setDevice(*dev);
  if (auto st = configureInterface(); !st) {
    (void)(*dev)->close();
    return fail(st.error().wrap("failed to configure interface"));
  }
  log::line("[TUN] ✓ TUN adapter recreated successfully!");
  return ok();
}

std::optional<std::string> TunManager::GetPeerIP(std::string_view peerId) const {
  auto id = p2p::PeerId::parse(peerId);
  if (!id) return std::nullopt;
  std::shared_lock lock(peerIPsMux);
  auto it = peerIPs.find(keyOf(*id));
  if (it == peerIPs.end()) return std::nullopt;
  return ipText(it->second.ip);
}

// ---- Outbound packets -----------------------------------------------------------------------

void TunManager::readLoop(const Context& ctx) {
  std::vector<std::uint8_t> buf(kMaxPacketSize);
  while (!ctx.done()) {
    std::shared_ptr<platform::TunDevice> dev;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(devMu_);
      dev = tun_;
      gen = devGen_;
    }
    auto waitForNewDevice = [&] {
      std::unique_lock lock(devMu_);
      while (devGen_ == gen && !ctx.done()) devCv_.wait_for(lock, std::chrono::milliseconds(500));
    };
    // A closed or vanished device is never read: wait for `Recreate` to put a new one in.
    if (!dev || dev->closed() || dev->lost()) {
      waitForNewDevice();
      continue;
    }
    auto n = dev->read(buf, windowsPIOffset);
    if (!n) {
      if (ctx.done()) return;
      log::line("[TUN] Read error: {}", n.error());
      if (dev->closed() || dev->lost()) {
        waitForNewDevice();
      } else {
        (void)ctx.sleep_for(kReadRetryPause);
      }
      continue;
    }
    std::span<const std::uint8_t> packet(buf.data() + windowsPIOffset, *n);
    auto dst = outboundDestination(packet);
    if (!dst) continue;
    sendPacket(*dst, packet);
  }
}

void TunManager::sendPacket(const IPv4& dst, std::span<const std::uint8_t> packet) {
  // The packet leaves before its lines are made: they say what was looked at and found,
  // in the same words and order, and go out in one write once the packet is on its way.
  struct Seen {
    IPv4 ip;
    std::string id;  // cut as on the packet path (short enough to need no allocation)
  };
  std::vector<Seen> looked;  // the map's entries in the order looked at, up to the match
  std::size_t mapSize = 0;
  std::optional<p2p::PeerId> found;
  {
    std::shared_lock lock(peerIPsMux);
    mapSize = peerIPs.size();
    looked.reserve(mapSize);
    for (const auto& [key, entry] : peerIPs) {
      looked.push_back(Seen{entry.ip, packetId(entry.peer.str())});
      if (entry.ip == dst) {
        found = entry.peer;
        break;
      }
    }
  }
  std::expected<void, p2p::OrderedRefusal> queued;
  if (found) {
    // One packet per stream, queued in the bridge behind this peer's earlier packets and
    // opened in that order; the receiver hands them to its adapter in the same order.
    queued = host_->send_ordered(
        *found, kTunProtocol, packet, kPacketSendTimeout, kPeerSendQueueCapacity,
        [peer = *found](std::expected<void, p2p::SendError> r) {
          if (r) return;
          if (r.error().stage == p2p::SendError::Stage::Open) {
            log::line("[TUN] Failed to open stream to {}: {}", peer.str(), r.error().error);
          } else {
            log::line("[TUN] Failed to send packet to {}: {}", peer.str(), r.error().error);
          }
        });
  }

  log::Hold hold;
  const int version = packet[0] >> 4;
  log::line("[TUN] Packet inspection: size={}, offset={}, hex={}", packet.size(), windowsPIOffset, hexPrefix(packet));
  log::line("[TUN]   IP version={}, IHL={} bytes, src={}, dst={}", version, (packet[0] & 0x0f) * 4,
            ipText(bytesAt(packet, 12)), ipText(dst));
  if (version != 4 && version != 6) log::line("[TUN] ⚠ Invalid IP version {} (expected 4 or 6)", version);
  std::string line =
      fmt::format("[TUN] Looking for peer with IP {} in map (map has {} entries): ", ipText(dst), mapSize);
  for (const auto& seen : looked) line += fmt::format("{}->{} ", ipText(seen.ip), seen.id);
  log::write_line(line);
  if (!found) {
    log::line("[TUN] ⚠ No peer found for IP {}", ipText(dst));
    return;
  }
  log::line("[TUN] Found peer {} for IP {}", packetId(found->str()), ipText(dst));
  if (!queued) {
    if (queued.error().queue_full) {
      log::line("[TUN] Send queue to {} full, dropping packet", packetId(found->str()));
    } else {
      log::line("[TUN] Failed to send packet to {}: {}", found->str(), queued.error().error);
    }
  }
}

// ---- Inbound packets ------------------------------------------------------------------------

void TunManager::handleStream(const p2p::JsonRequest& request) {
  // Handed over in order on the bridge's thread, one at a time per connection. A packet
  // of an idle peer goes to the adapter at once, so a ping waits for no task; a packet of
  // a busy flow joins the peer's receive queue, drained in order by a task of its own, so
  // the bridge hands over the next one while the adapter takes this one.
  const std::string key = keyOf(request.peer);
  const auto now = std::chrono::steady_clock::now();
  bool startReceiver = false;
  {
    std::lock_guard lock(recvMu_);
    auto& q = recvQueues_[key];
    if (q.draining || now - q.lastPacket < kBusyFlow) {
      q.lastPacket = now;
      if (q.packets.size() >= kPeerReceiveQueueCapacity) {
        log::line("[TUN] Receive queue from {} full, dropping packet", packetId(request.peer.str()));
        return;
      }
      q.packets.push_back(Inbound{request.peer, request.message});
      if (q.draining) {
        q.cv.notify_one();
        return;
      }
      startReceiver = q.draining = true;
    } else {
      q.lastPacket = now;
      q.draining = true;  // this thread owns the queue while it delivers
    }
  }
  if (!startReceiver) {
    {
      log::Hold hold;
      deliverPacket(Inbound{request.peer, request.message});
    }
    std::lock_guard lock(recvMu_);
    auto& q = recvQueues_[key];
    if (q.packets.empty()) {
      q.draining = false;
      return;
    }
  }
  if (!(tasks_ && tasks_->spawn("tun-receive", [this, key](const Context& c) { receiverLoop(c, key); }))) {
    std::lock_guard lock(recvMu_);
    recvQueues_[key].draining = false;
    recvQueues_[key].packets.clear();
  }
}

void TunManager::receiverLoop(const Context& ctx, const std::string& key) {
  std::deque<Inbound> batch;
  for (;;) {
    {
      std::unique_lock lock(recvMu_);
      auto& q = recvQueues_[key];
      // A busy flow's next packet is usually a moment away: wait for it briefly rather
      // than leave and be started again.
      if (q.packets.empty() && !ctx.done()) q.cv.wait_for(lock, kBusyFlow);
      if (q.packets.empty() || ctx.done()) {
        q.packets.clear();
        q.draining = false;
        return;
      }
      batch.swap(q.packets);
    }
    // Every packet of the batch reaches the adapter in order; their lines go out in one
    // write afterwards.
    {
      log::Hold hold;
      for (const auto& in : batch) deliverPacket(in);
    }
    batch.clear();
  }
}

void TunManager::deliverPacket(const Inbound& in) {
  const p2p::PeerId& from = in.peer;
  if (!in.message) {
    log::line("[TUN] handleStream ReadFull error: {}", in.message.error().message());
    return;
  }
  const std::string& bytes = *in.message;
  const std::size_t got = bytes.size();
  std::span<const std::uint8_t> packet(reinterpret_cast<const std::uint8_t*>(bytes.data()), got);
  if (auto why = inboundRejection(packet)) {
    log::write_line("[TUN] " + *why);
    return;
  }
  const IPv4 src = bytesAt(packet, 12);
  std::optional<IPv4> announced;
  {
    std::shared_lock lock(peerIPsMux);
    if (auto it = peerIPs.find(keyOf(from)); it != peerIPs.end()) announced = it->second.ip;
  }
  if (!announced || *announced != src) {
    log::line("[TUN] handleStream dropping packet from {}: source {} is not its announced address {}",
              packetId(from.str()), ipText(src), announced ? ipText(*announced) : std::string("(none)"));
    return;
  }
  // The adapter gets the packet before its lines are made; they keep their order.
  std::vector<std::uint8_t> out(got + windowsPIOffset);
  std::copy(packet.begin(), packet.end(), out.begin() + windowsPIOffset);
  auto dev = device();
  Status st = dev ? dev->write(out, windowsPIOffset) : Status(fail("no TUN device"));
  log::line("[TUN] handleStream received packet: size={}, version=4, IHL={} bytes, protocol={}, src={}, dst={}, hex={}",
            got, (packet[0] & 0x0f) * 4, packet[9], ipText(src), ipText(bytesAt(packet, 16)), hexPrefix(packet));
  if (!st) {
    log::line("[TUN] handleStream Write to TUN failed (len={}, offset={}, os=linux): {}", got, windowsPIOffset,
              st.error());
  } else {
    log::line("[TUN] handleStream wrote to TUN interface (len={}, offset={}, os=linux)", got, windowsPIOffset);
  }
}

// ---- Announcements --------------------------------------------------------------------------

void TunManager::announceLoop(const Context& ctx) {
  do {
    announceIP(ctx);
  } while (ctx.sleep_for(kAnnouncePeriod));
}

void TunManager::announceIP(const Context& ctx) {
  std::string payload = encodeAnnouncement({host_->id().str(), selfIP});
  if (auto st = topic_->publish(ctx, payload); !st) log::line("[TUN] Failed to announce IP: {}", st.error());
}

void TunManager::subscribeLoop(const Context& ctx) {
  const p2p::PeerId self = host_->id();
  while (!ctx.done()) {
    auto msg = sub_->next(ctx);
    if (!msg) {
      if (ctx.done() || msg.error().contains("subscription cancelled")) return;
      continue;
    }
    if (msg->from == self) continue;
    auto verdict = judgeAnnouncement(msg->data, msg->from);
    if (!verdict.logLine.empty()) log::write_line(verdict.logLine);
    if (!verdict.address) continue;
    {
      std::unique_lock lock(peerIPsMux);
      peerIPs[keyOf(msg->from)] = PeerEntry{msg->from, *verdict.address};
    }
    log::line("[TUN] Peer {} announced IP: {}", msg->from.str(), ipText(*verdict.address));
  }
}

}  // namespace quorvane::node
