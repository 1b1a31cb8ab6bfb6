// File routes: sending a file to a peer (kept in sentfiles/ once the peer confirmed it),
// downloading a sent or received file, showing it in the file manager, counting and
// deleting the kept copies. Received files are the peers' content: they are served
// sandboxed, never sniffed by the browser, and as attachments unless plainly viewable.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "node/core/node.h"
#include "p2p/ids/peer_id.h"
#include "node/messaging/dm_wire.h"
#include "node/messaging/files.h"
#include "platform/open_folder.h"
#include "portal/content_sniff.h"
#include "portal/web_browser.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::portal {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kFileSendTimeout = 60s;

// Where the file of `fileId` lives: the peer's received folder when `peerId` is a peer
// ID holding it, else the sent folder. Only names a folder could hold are followed.
std::optional<fs::path> lookupFile(const std::string& dataDir, const std::string& peerId, const std::string& fileId) {
  auto inFolder = [&](const fs::path& folder) -> std::optional<fs::path> {
    auto name = node::getFileNameFromMapping(folder, fileId);
    if (!name) return std::nullopt;
    auto safe = node::safeReceivedName(*name);
    if (!safe) return std::nullopt;
    return folder / *safe;
  };
  if (p2p::PeerId::parse(peerId)) {
    if (auto p = inFolder(fs::path(dataDir) / "receivedfiles" / peerId)) return p;
  }
  return inFolder(fs::path(dataDir) / "sentfiles");
}

// Types a browser shows without running anything of the sender's.
bool viewableInline(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/") ||
         type.starts_with("application/pdf") || type.starts_with("text/plain");
}

std::string quotedFileName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct FolderTotals {
  std::int64_t bytes = 0;
  std::int64_t count = 0;
};

template <typename Iterator>
FolderTotals countFiles(const fs::path& folder) {
  FolderTotals t;
  std::error_code ec;
  Iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    t.bytes += static_cast<std::int64_t>(size);
    ++t.count;
  }
  return t;
}

// Writes all of `content` to `fd` in slices, giving up once `stop` is set.
Status writeContent(int fd, std::string_view content, const std::atomic<bool>& stop) {
  constexpr std::size_t kSlice = 4 << 20;
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    if (stop.load(std::memory_order_relaxed)) return fail("stopped");
    const std::size_t slice = std::min(left, kSlice);
    if (int e = file::write_all(fd, p, slice)) return fail("write: {}", std::strerror(e));
    p += slice;
    left -= slice;
  }
  return ok();
}

// The sender's copy in sentfiles/. It is written while the file travels, to a file
// without a name; only once the peer confirmed does it get a fresh name and the ID its
// mapping, so a transfer that fails leaves nothing behind. Before the first copy (no
// folder yet), or where no file without a name can be made or named, the copy is written
// after the confirmation. Failures are logged, never answered.
class SentCopy {
 public:
  SentCopy(const std::string& dataDir, std::string_view content)
      : folder_(fs::path(dataDir) / "sentfiles"), content_(content) {
    std::error_code ec;
    if (!fs::is_directory(folder_, ec)) return;
    auto fd = node::createUnnamedFile(folder_, 0644);
    if (!fd) return;
    fd_ = *fd;
    writer_ = std::thread([this] { written_ = writeContent(fd_, content_, stop_); });
  }
  ~SentCopy() {
    stop_ = true;
    settle();
  }
  SentCopy(const SentCopy&) = delete;
  SentCopy& operator=(const SentCopy&) = delete;

  void keep(const std::string& fileId, const std::string& name) {
    if (auto st = file::ensure_dir(folder_, 0755); !st) {
      log::line("[FILE] Warning: Failed to create sentfiles directory: {}", st.error());
      return;
    }
    const bool early = fd_ >= 0;
    Result<std::string> kept = early ? nameEarlyCopy(name) : fail("no early copy");
    if (!kept && early && !written_) {
      log::line("[FILE] Warning: Failed to save sent file locally: {}", written_.error());
      return;
    }
    if (!kept) kept = writeNow(name);
    if (!kept) {
      log::line("[FILE] Warning: Failed to save sent file locally: {}", kept.error());
      return;
    }
    log::line("[FILE] Saved sent file locally: {}", log::sanitize(*kept));
    if (auto m = node::saveFileMapping(folder_, fileId, *kept); !m)
      log::line("[FILE] Warning: Failed to save sent file mapping: {}", m.error());
  }

 private:
  void settle() {
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Waits for the early copy and names it; fails (the copy is gone) when it could not be.
  Result<std::string> nameEarlyCopy(const std::string& name) {
    if (writer_.joinable()) writer_.join();
    if (!written_) {
      settle();
      return fail(written_.error());
    }
    auto named = node::nameUnnamedFile(fd_, folder_, name);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && named) {
      std::error_code ec;
      fs::remove(folder_ / *named, ec);
      written_ = fail("close: {}", std::strerror(errno));
      return fail(written_.error());
    }
    return named;
  }

  Result<std::string> writeNow(const std::string& name) {
    auto out = node::createFreshFile(folder_, name, 0644);
    if (!out) return fail(out.error());
    const std::atomic<bool> never{false};
    Status st = writeContent(out->fd, content_, never);
    if (::close(out->fd) != 0 && st) st = fail("close: {}", std::strerror(errno));
    if (!st) {
      std::error_code ec;
      fs::remove(folder_ / out->name, ec);
      return fail(st.error());
    }
    return out->name;
  }

  const fs::path folder_;
  const std::string_view content_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  Status written_ = ok();
  std::thread writer_;
};

}  // namespace

void WebBrowser::apiFileSend(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  if (!req.is_multipart_form_data())
    return write_json_failure(res, "Failed to parse form: request Content-Type isn't multipart/form-data");
  // Looked up in place: cpp-httplib's get_file_value hands out a copy of the part.
  const auto peerPart = req.files.find("peer_id");
  const std::string peerId = peerPart != req.files.end() ? peerPart->second.content : "";
  if (peerId.empty()) return write_json_failure(res, "peer_id is required");
  const auto filePart = req.files.find("file");
  if (filePart == req.files.end()) return write_json_failure(res, "Failed to get file: http: no such file");
  const auto& part = filePart->second;
  // The same rules as for a received name, so the peer can store what we send.
  auto name = node::safeReceivedName(part.filename);
  if (!name) return write_json_failure(res, "Failed to get file: " + name.error().message());
  const std::string fileId = node::newMessageId();
  const auto size = static_cast<std::int64_t>(part.content.size());
  log::line("[FILE] Sending file: {} (size: {}) to peer: {}", log::sanitize(*name), size, log::sanitize(peerId));
  const std::string mime = part.content_type.empty() ? detect_content_type(part.content) : part.content_type;

  SentCopy copy(node_->dataDir, part.content);
  Context scope = Context::background().with_cancel();
  auto st = node_->SendFileTransfer(scope.with_timeout(kFileSendTimeout), peerId, fileId, *name, size, mime, part.content);
  scope.cancel();
  if (!st) return write_json_failure(res, "Failed to send file: " + st.error().message());

  copy.keep(fileId, *name);
  const std::string marker = node::fileMarker(fileId, *name, size, mime);
  log::line("[FILE] Logging file message for sender: {}", log::sanitize(marker));
  node_->storeSentDM(peerId, marker);
  log::line("[FILE] File sent successfully: {}", fileId);
  write_json(res, json::Json{{"success", true}, {"fileId", fileId}});
}

void WebBrowser::apiFileDownload(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  const std::string peerId = req.get_param_value("peer_id");
  const std::string fileId = req.get_param_value("file_id");
  if (peerId.empty() || fileId.empty()) return write_error(res, 400, "peer_id and file_id are required");
  auto path = lookupFile(node_->dataDir, peerId, fileId);
  if (!path) return write_error(res, 404, "File not found");
  auto data = file::read_file(*path);
  if (!data) {
    if (!file::exists(*path)) return write_error(res, 404, "File not found");
    return write_error(res, 500, "Failed to read file");
  }
  const std::string type = detect_content_type(*data);
  res.status = 200;
  res.set_header("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Content-Disposition", std::string(viewableInline(type) ? "inline" : "attachment") +
                                            "; filename=" + quotedFileName(path->filename().string()));
  res.set_content(std::move(*data), type);
}

void WebBrowser::apiFileOpenLocation(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  auto body = json::parse(req.body);
  if (!body || !body->is_object()) return write_error(res, 400, "bad request");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto peerId = text("peer_id");
  auto fileId = text("file_id");
  if (!peerId || !fileId) return write_error(res, 400, "bad request");
  auto path = lookupFile(node_->dataDir, *peerId, *fileId);
  if (!path)
    return write_json_failure(res, "File not found (no mapping for file id " + *fileId + " in receivedfiles or sentfiles)");
  if (!file::exists(*path)) return write_json_failure(res, "File is not on disk yet: " + path->string());
  if (auto st = platform::openInFileManager(path->parent_path()); !st)
    return write_json_failure(res, "Failed to open folder: " + st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiFileStats(const Request&, Response& res) {
  if (node_missing(node_, res)) return;
  const fs::path dir(node_->dataDir);
  const auto sent = countFiles<fs::directory_iterator>(dir / "sentfiles");
  const auto received = countFiles<fs::recursive_directory_iterator>(dir / "receivedfiles");
  write_json(res, json::Json{{"success", true},
                             {"sentBytes", sent.bytes},
                             {"sentCount", sent.count},
                             {"receivedBytes", received.bytes},
                             {"receivedCount", received.count}});
}

void WebBrowser::apiDeleteSentFiles(const Request& req, Response& res) {
  if (node_missing(node_, res)) return;
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::PlainLower)) return;
  const fs::path folder = fs::path(node_->dataDir) / "sentfiles";
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return write_json_failure(res, "Failed to delete sent files: " + ec.message());
  if (auto st = file::ensure_dir(folder, 0755); !st)
    return write_json_failure(res, "Failed to delete sent files: " + st.error().message());
  write_json(res, json::Json{{"success", true}});
}

}  // namespace quorvane::portal
