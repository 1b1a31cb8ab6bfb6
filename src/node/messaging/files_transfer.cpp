// Sending, receiving and relaying files. The direct stream is opened only over a full
// connection; without one the first bootnode relays. Every transfer ends with one ack
// from the receiver, written once the file is complete, mapped and in the conversation
// (or with the reason it is not), so a file is shown sent only when it arrived. A relay
// copies through a fixed buffer as bytes arrive and answers its sender with the target's
// answer, so its memory does not grow with the file.

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "node/core/node.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/files.h"
#include "p2p/host.h"
#include "p2p/json_stream.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How long any one read or write of a transfer may wait for the other side.
constexpr auto kIdleTimeout = 30s;
/// How long a relay waits to open its stream to the target.
constexpr auto kRelayOpenTimeout = 30s;
/// How long a side whose write failed still waits for the other side's refusal.
constexpr auto kRefusalWait = 3s;
/// How long a receiver that refused keeps reading what the sender still sends, so the
/// sender can finish writing and read the refusal instead of a reset.
constexpr auto kDrainLimit = 10s;
/// The copy buffer of receivers and relays.
constexpr std::size_t kCopyBuffer = 256 * 1024;

enum class HeaderStage { Length, Header };
struct HeaderError {
  HeaderStage stage;
  Error error;
};

std::expected<std::string, HeaderError> readFramedHeader(const Context& ctx, p2p::Stream& s) {
  std::uint8_t len[4];
  if (auto st = s.read_full(ctx.with_timeout(kIdleTimeout), len); !st) return std::unexpected(HeaderError{HeaderStage::Length, st.error()});
  auto n = headerLength(len);
  if (!n) return std::unexpected(HeaderError{HeaderStage::Header, Error(fmt::format("header exceeds {} bytes", kMaxFileHeader))});
  std::string header(*n, '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(header.data());
  if (auto st = s.read_full(ctx.with_timeout(kIdleTimeout), {p, header.size()}); !st)
    return std::unexpected(HeaderError{HeaderStage::Header, st.error()});
  return header;
}

Result<StreamAck> readAck(const Context& ctx, p2p::Stream& s) {
  auto text = p2p::read_json_text(ctx, s);
  if (!text) return fail(text.error());
  return parseAck(*text);
}

// After a failed write: the other side may have refused and said why.
std::optional<std::string> refusalAfterFailedWrite(const Context& ctx, p2p::Stream& s) {
  auto ack = readAck(ctx.with_timeout(kRefusalWait), s);
  if (ack && !ack->success) return ack->error;
  return std::nullopt;
}

// Answers, then keeps reading for a while so a sender still writing sees the answer
// rather than a reset. Bounded in time; the bytes are dropped.
void answerAndDrain(const Context& ctx, p2p::Stream& s, bool success, std::string_view error) {
  (void)s.write(ctx.with_timeout(kIdleTimeout), ackLine(success, error));
  (void)s.close_write();
  if (!success) {
    const Context drain = ctx.with_timeout(kDrainLimit);
    std::vector<std::uint8_t> buf(kCopyBuffer);
    for (;;) {
      auto n = s.read(drain, buf);
      if (!n || *n == 0) break;
    }
  }
  (void)s.close();
}

// Reads and decodes the framed header; on failure logs it under `tag` ("[FILE ERROR]"),
// answers the refusal and returns nothing.
template <typename Header, typename Parse>
std::optional<Header> takeHeader(const Context& ctx, p2p::Stream& s, std::string_view tag, Parse parse) {
  auto header = readFramedHeader(ctx, s);
  if (!header) {
    const bool length = header.error().stage == HeaderStage::Length;
    log::line("{} Failed to read header{}: {}", tag, length ? " length" : "", header.error().error);
    answerAndDrain(ctx, s, false, header.error().error.message());
    return std::nullopt;
  }
  Result<Header> h = parse(*header);
  if (!h) {
    log::line("{} Failed to decode header: {}", tag, log::sanitize(h.error().message()));
    answerAndDrain(ctx, s, false, h.error().message());
    return std::nullopt;
  }
  return std::move(*h);
}

// Writes header and data on an open stream, half-closes and reads the receiver's ack.
// `what` names the far side in the refusal text.
Status writeTransfer(const Context& ctx, p2p::Stream& s, const std::string& header, std::string_view data,
                     bool relayed) {
  const std::string framed = frameHeader(header);
  auto refused = [&](std::string_view why) {
    return relayed ? fail("relay failed: {}", why) : fail("file not delivered: {}", why);
  };
  if (auto st = s.write(ctx, std::string_view(framed).substr(0, 4)); !st) {
    if (auto why = refusalAfterFailedWrite(ctx, s)) return refused(*why);
    return fail(st.error().wrap("failed to write header length"));
  }
  if (auto st = s.write(ctx, std::string_view(framed).substr(4)); !st) {
    if (auto why = refusalAfterFailedWrite(ctx, s)) return refused(*why);
    return fail(st.error().wrap("failed to write header"));
  }
  if (auto st = s.write(ctx, data); !st) {
    if (auto why = refusalAfterFailedWrite(ctx, s)) return refused(*why);
    return fail(st.error().wrap("failed to write file data"));
  }
  if (auto st = s.close_write(); !st) return fail(st.error().wrap("failed to close write side"));
  auto ack = readAck(ctx, s);
  if (!ack) return fail(ack.error().wrap("failed to read response"));
  if (!ack->success) return refused(ack->error);
  return ok();
}

// Writes what a relay reads to the target on a thread of its own, through two fixed
// buffers: the next read fills one while the other is written. The buffers are the
// relay's only copy of the data, so its memory stays the same whatever the file's size.
class Forwarder {
 public:
  Forwarder(const Context& ctx, p2p::Stream& out) : ctx_(ctx), out_(out) {
    for (auto& b : buffers_) b.resize(kCopyBuffer);
    free_ = {&buffers_[0], &buffers_[1]};
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() { (void)finish(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  /// A buffer to read into, once one is free; nullptr once a write failed.
  std::vector<std::uint8_t>* freeBuffer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || !failure_.empty(); });
    if (!failure_.empty()) return nullptr;
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }

  /// Queues the first `n` bytes of `buf` (from `freeBuffer`) for the target.
  void send(std::vector<std::uint8_t>* buf, std::size_t n) {
    {
      std::lock_guard lock(mu_);
      queued_.push_back({buf, n});
    }
    cv_.notify_all();
  }

  /// Waits until everything queued is written (or a write failed); the failure, if any.
  Status finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!failure_.empty()) return fail(Error(failure_));
    return ok();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queued_.empty() || done_; });
      if (queued_.empty()) return;
      auto [buf, n] = queued_.front();
      queued_.pop_front();
      lock.unlock();
      auto st = out_.write(ctx_.with_timeout(kIdleTimeout), std::span<const std::uint8_t>(buf->data(), n));
      lock.lock();
      free_.push_back(buf);
      if (!st) {
        failure_ = st.error().message();
        queued_.clear();
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  const Context& ctx_;
  p2p::Stream& out_;
  std::array<std::vector<std::uint8_t>, 2> buffers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>*> free_;
  std::deque<std::pair<std::vector<std::uint8_t>*, std::size_t>> queued_;
  std::string failure_;  // the first failed write's error
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

Status Node::SendFileTransfer(const Context& ctx, const std::string& peerId, const std::string& fileId,
                              const std::string& fileName, std::int64_t size, const std::string& mimeType,
                              std::string_view data) {
  log::line("[FILE] SendFileTransfer starting: {} ({} bytes) to {}", log::sanitize(fileName), size,
            log::short_id(peerId));
  auto peer = p2p::PeerId::parse(peerId);
  if (!peer) return fail(peer.error().wrap("invalid peer ID"));
  if (!host) return fail("failed to connect to peer: no host");
  log::line("[FILE] Attempting direct P2P stream to {}", log::short_id(peerId));
  // A relay circuit's byte and time limits would cut a file: only a full connection.
  auto stream = host->new_stream(ctx, *peer, {proto::kFileTransfer}, p2p::OpenOptions{.allow_limited = false});
  if (!stream) {
    log::line("[FILE] Direct connection failed: {}, trying bootnode relay...", stream.error());
    if (isBootnode) return fail(stream.error().wrap("failed to connect to peer"));
    return sendFileViaBootnode(ctx, peerId, fileId, fileName, size, mimeType, data);
  }
  log::line("[FILE] Direct P2P stream established to {}", log::short_id(peerId));
  FileTransferHeader h{.from = PeerID(), .fileId = fileId, .fileName = fileName, .fileSize = size,
                       .mimeType = mimeType};
  auto st = writeTransfer(ctx, *stream, json::compact(fileTransferHeaderJson(h)), data, /*relayed=*/false);
  if (!st) {
    stream->reset();
    return st;
  }
  log::line("[FILE] Successfully sent: {} to {}", log::sanitize(fileName), log::short_id(peerId));
  (void)stream->close();
  return ok();
}

Status Node::sendFileViaBootnode(const Context& ctx, const std::string& peerId, const std::string& fileId,
                                 const std::string& fileName, std::int64_t size, const std::string& mimeType,
                                 std::string_view data) {
  log::line("[FILE] Attempting to relay file via bootnode to {}", log::short_id(peerId));
  auto boot = GetFirstBootnode();
  if (!boot) return fail(boot.error().wrap("no bootnode available"));
  if (!host) return fail("failed to connect to bootnode: no host");
  auto stream = host->new_stream(ctx, *boot, {proto::kFileRelay});
  if (!stream) {
    log::line("[FILE ERROR] Failed to open relay stream to bootnode: {}", stream.error());
    return fail(stream.error().wrap("failed to connect to bootnode"));
  }
  log::line("[FILE] Connected to bootnode for file relay");
  FileRelayHeader h{.target = peerId,
                    .file = {.from = PeerID(), .fileId = fileId, .fileName = fileName, .fileSize = size,
                             .mimeType = mimeType}};
  auto st = writeTransfer(ctx, *stream, json::compact(fileRelayHeaderJson(h)), data, /*relayed=*/true);
  if (!st) {
    stream->reset();
    return st;
  }
  (void)stream->close();
  return ok();
}

void Node::handleFileTransfer(p2p::Stream stream) {
  const std::string remote = stream.remote_peer().to_base58();
  log::line("[FILE] *** handleFileTransfer called! Remote peer: {} ***", log::short_id(remote));
  auto h = takeHeader<FileTransferHeader>(ctx, stream, "[FILE ERROR]", parseFileTransferHeader);
  if (!h) return;
  // The stream's peer is the sender, unless a known bootnode delivers for someone.
  if (!p2p::PeerId::parse(h->from) || (h->from != remote && !IsBootnodePeer(remote))) {
    log::line("[FILE ERROR] Rejected file from {}: sender {} does not match", log::short_id(remote),
              log::short_id(log::sanitize(h->from)));
    return answerAndDrain(ctx, stream, false, "invalid sender");
  }
  // Judged against the author, also when a bootnode relayed it.
  if (!isMessageAllowedFrom(h->from)) {
    log::line("[FILE BLOCKED] File transfer from {} blocked by privacy settings", log::short_id_dots(h->from));
    return answerAndDrain(ctx, stream, false, "blocked by privacy settings");
  }
  auto name = safeReceivedName(h->fileName);
  if (!name) {
    log::line("[FILE ERROR] Refused file name \"{}\" from {}", log::sanitize(h->fileName), log::short_id(h->from));
    return answerAndDrain(ctx, stream, false, name.error().message());
  }
  log::line("[FILE] Receiving file from {}: {} ({} bytes)", log::short_id(h->from), log::sanitize(*name),
            h->fileSize);

  const fs::path folder = fs::path(dataDir) / "receivedfiles" / h->from;
  if (auto st = file::ensure_dir(folder, 0755); !st) {
    log::line("[FILE ERROR] Failed to create directory: {}", st.error());
    return answerAndDrain(ctx, stream, false, "failed to create directory");
  }
  auto out = createFreshFile(folder, *name, 0666);
  if (!out) {
    log::line("[FILE ERROR] Failed to create file: {}", out.error());
    return answerAndDrain(ctx, stream, false, "failed to create file");
  }
  const fs::path path = folder / out->name;

  // Copies a buffer at a time (one bridge crossing each, not one per arriving frame); a
  // byte count other than the stated size is a failure.
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t written = 0;
  std::optional<std::string> failure;
  for (;;) {
    auto n = stream.read_fill(ctx.with_timeout(kIdleTimeout), buf);
    if (!n) {
      failure = n.error().message();
      break;
    }
    if (*n == 0) break;
    if (written + static_cast<std::int64_t>(*n) > h->fileSize) {
      failure = "size mismatch";
      break;
    }
    if (int e = file::write_all(out->fd, buf.data(), *n)) {
      failure = fmt::format("write: {}", std::strerror(e));
      break;
    }
    written += static_cast<std::int64_t>(*n);
  }
  if (!failure && written != h->fileSize) failure = "size mismatch";
  if (::close(out->fd) != 0 && !failure) failure = fmt::format("close: {}", std::strerror(errno));
  if (failure) {
    log::line("[FILE ERROR] Failed to write file: {}", *failure);
    std::error_code ec;
    fs::remove(path, ec);
    return answerAndDrain(ctx, stream, false, *failure);
  }
  if (auto st = saveFileMapping(folder, h->fileId, out->name); !st) {
    log::line("[FILE ERROR] Failed to save file mapping: {}", st.error());
    std::error_code ec;
    fs::remove(path, ec);
    return answerAndDrain(ctx, stream, false, "failed to record file");
  }
  log::line("[FILE] Successfully received: {} ({} bytes)", log::sanitize(out->name), written);

  DMMessage m{.From = h->from, .Nick = "File", .Message = fileMarker(h->fileId, *name, h->fileSize, h->mimeType),
              .Timestamp = std::chrono::system_clock::now()};
  if (auto st = appendDM(h->from, m, /*keepOnFailure=*/false); !st) {
    log::line("[FILE ERROR] Failed to save conversation with {}: {}", log::short_id(h->from), st.error());
    (void)removeFileMapping(folder, h->fileId);
    std::error_code ec;
    fs::remove(path, ec);
    return answerAndDrain(ctx, stream, false, "failed to store file");
  }
  // A sender that closed at once keeps its file: the answer is only a confirmation.
  answerAndDrain(ctx, stream, true, {});
}

void Node::handleFileRelay(p2p::Stream stream) {
  const std::string sender = stream.remote_peer().to_base58();
  log::line("[FILE RELAY] *** handleFileRelay called on bootnode! From: {} ***", log::short_id(sender));
  auto h = takeHeader<FileRelayHeader>(ctx, stream, "[FILE RELAY ERROR]", parseFileRelayHeader);
  if (!h) return;
  // The author is whoever opened this stream, whatever the header says.
  h->file.from = sender;
  log::line("[FILE RELAY] Relaying file from {} to {}: {} ({} bytes)", log::short_id(sender),
            log::short_id(log::sanitize(h->target)), log::sanitize(h->file.fileName), h->file.fileSize);
  auto target = p2p::PeerId::parse(h->target);
  if (!target) {
    log::line("[FILE RELAY ERROR] Invalid target peer ID: {}", target.error());
    return answerAndDrain(ctx, stream, false, "invalid target peer ID");
  }
  if (!host) return answerAndDrain(ctx, stream, false, "failed to reach target peer");
  auto out = host->new_stream(ctx.with_timeout(kRelayOpenTimeout), *target, {proto::kFileTransfer},
                              p2p::OpenOptions{.allow_limited = false});
  if (!out) {
    log::line("[FILE RELAY ERROR] Failed to open stream to target: {}", out.error());
    return answerAndDrain(ctx, stream, false, "failed to reach target peer");
  }
  // The target's refusal, when it gave one before a write to it failed.
  auto refusedOr = [&](std::string_view fallback) {
    auto why = refusalAfterFailedWrite(ctx, *out);
    out->reset();
    return why ? *why : std::string(fallback);
  };
  const std::string framed = frameHeader(json::compact(fileTransferHeaderJson(h->file)));
  if (auto st = out->write(ctx.with_timeout(kIdleTimeout), framed); !st) {
    log::line("[FILE RELAY ERROR] Failed to write header to target: {}", st.error());
    return answerAndDrain(ctx, stream, false, refusedOr("failed to forward header"));
  }
  // Only the stated size is carried: a sender that goes on (or stops short) is refused
  // here, so an endless stream is not pumped through to the target.
  Forwarder forward(ctx, *out);
  std::int64_t copied = 0;
  for (;;) {
    auto* buf = forward.freeBuffer();
    if (!buf) break;  // a write to the target failed
    auto n = stream.read_fill(ctx.with_timeout(kIdleTimeout), *buf);
    if (!n) {
      log::line("[FILE RELAY ERROR] Failed to read file data: {}", n.error());
      (void)forward.finish();
      out->reset();  // the target must not keep a cut file
      return answerAndDrain(ctx, stream, false, n.error().message());
    }
    if (*n != 0) copied += static_cast<std::int64_t>(*n);
    if (copied > h->file.fileSize || (*n == 0 && copied != h->file.fileSize)) {
      log::line("[FILE RELAY ERROR] Size mismatch: {} bytes for a stated {}", copied, h->file.fileSize);
      (void)forward.finish();
      out->reset();
      return answerAndDrain(ctx, stream, false, "size mismatch");
    }
    if (*n == 0) break;
    forward.send(buf, *n);
  }
  if (auto st = forward.finish(); !st) {
    log::line("[FILE RELAY ERROR] Failed to write file data to target: {}", st.error());
    return answerAndDrain(ctx, stream, false, refusedOr("failed to forward file"));
  }
  if (auto st = out->close_write(); !st) {
    log::line("[FILE RELAY ERROR] Failed to close write to target: {}", st.error());
    out->reset();
    return answerAndDrain(ctx, stream, false, "failed to finalize forward");
  }
  auto ack = readAck(ctx.with_timeout(kIdleTimeout), *out);
  (void)out->close();
  if (!ack) {
    log::line("[FILE RELAY ERROR] Target did not confirm delivery: {}", ack.error());
    return answerAndDrain(ctx, stream, false, "target did not confirm delivery");
  }
  if (!ack->success) {
    log::line("[FILE RELAY ERROR] Target refused file: {}", log::sanitize(ack->error));
    return answerAndDrain(ctx, stream, false, ack->error);
  }
  log::line("[FILE RELAY] Successfully relayed file: {}", log::sanitize(h->file.fileName));
  answerAndDrain(ctx, stream, true, {});
}

}  // namespace quorvane::node
