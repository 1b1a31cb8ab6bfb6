// File transfer's pure parts: header framing and decoding, the conversation marker, the
// received-name rules, fresh names for taken ones and the per-folder file maps.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "node/bootnet/wire.h"
#include "node/messaging/files.h"
#include "util/file.h"

namespace quorvane::node {

namespace {

namespace fs = std::filesystem;

Result<FileTransferHeader> transferFrom(const json::Json& v, std::string_view typeName) {
  if (!v.is_object()) return fail("json: cannot unmarshal {} into value of type {}", jsonKind(v), typeName);
  MessageFields f(v, typeName);
  FileTransferHeader h;
  h.from = f.text("from");
  h.fileId = f.text("file_id");
  h.fileName = f.text("file_name");
  h.mimeType = f.text("mime_type");
  if (!f.ok()) return fail(*f.error());
  if (auto s = v.find("file_size"); s != v.end() && !s->is_null()) {
    if (!s->is_number_integer() || (s->is_number_unsigned() && s->get<std::uint64_t>() > INT64_MAX))
      return fail("json: cannot unmarshal {} into Go struct field {}.file_size of type int64", jsonKind(*s), typeName);
    h.fileSize = s->get<std::int64_t>();
  }
  if (h.fileSize < 0) return fail("invalid file_size {}", h.fileSize);
  return h;
}

void putTransfer(json::Record& r, const FileTransferHeader& h) {
  r["from"] = h.from;
  r["file_id"] = h.fileId;
  r["file_name"] = h.fileName;
  r["file_size"] = h.fileSize;
  r["mime_type"] = h.mimeType;
}

// One lock per map file, so two transfers into one folder never lose an entry. The
// registry only grows by the folders this process writes to.
std::mutex& mapLock(const fs::path& folder) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registryMu);
  auto& slot = locks[fs::absolute(folder).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

json::Json readMap(const fs::path& folder) {
  auto text = file::read_file(folder / kFileMapName);
  if (!text) return json::Json::object();
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return json::Json::object();
  return *v;
}

Status writeMap(const fs::path& folder, const json::Json& map) {
  return file::write_file_atomic(folder / kFileMapName, json::indented(map) + "\n", 0600);
}

bool reservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  static constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

json::Record fileTransferHeaderJson(const FileTransferHeader& h) {
  json::Record r = json::Record::object();
  putTransfer(r, h);
  return r;
}

json::Record fileRelayHeaderJson(const FileRelayHeader& h) {
  json::Record r = json::Record::object();
  r["target_peer_id"] = h.target;
  putTransfer(r, h.file);
  return r;
}

Result<FileTransferHeader> parseFileTransferHeader(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  return transferFrom(*v, "main.FileTransferHeader");
}

Result<FileRelayHeader> parseFileRelayHeader(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  auto file = transferFrom(*v, "main.FileRelayHeader");
  if (!file) return fail(file.error());
  MessageFields f(*v, "main.FileRelayHeader");
  FileRelayHeader h{.target = f.text("target_peer_id"), .file = std::move(*file)};
  if (!f.ok()) return fail(*f.error());
  return h;
}

std::string frameHeader(std::string_view header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out;
  out.reserve(4 + header.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += header;
  return out;
}

std::optional<std::uint32_t> headerLength(const std::uint8_t bytes[4]) {
  const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  if (n > kMaxFileHeader) return std::nullopt;
  return n;
}

std::string fileMarker(std::string_view id, std::string_view name, std::int64_t size, std::string_view mime) {
  return fmt::format("[FILE:{}:{}:{}:{}]", id, name, size, mime);
}

Result<std::string> safeReceivedName(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  const bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (name.empty() || name == "." || name == ".." || control || reservedDeviceName(name))
    return fail("invalid file name");
  return std::string(name);
}

std::string numberedName(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<FreshFile> createFreshFile(const fs::path& folder, std::string_view name, unsigned mode) {
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = numberedName(name, n);
    if (candidate == kFileMapName) continue;
    // O_EXCL makes taking the name atomic: two transfers of one name get two files.
    int fd = ::open((folder / candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return FreshFile{fd, std::move(candidate)};
    if (errno != EEXIST) return fail("open {}: {}", (folder / candidate).string(), std::strerror(errno));
  }
  return fail("no free name for {}", name);
}

Result<int> createUnnamedFile(const fs::path& folder, unsigned mode) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return fail("open unnamed file in {}: {}", folder.string(), std::strerror(errno));
  return fd;
}

Result<std::string> nameUnnamedFile(int fd, const fs::path& folder, std::string_view name) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = numberedName(name, n);
    if (candidate == kFileMapName) continue;
    // A link never replaces: a taken name fails with EEXIST and the next one is tried.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, (folder / candidate).c_str(), AT_SYMLINK_FOLLOW) == 0)
      return candidate;
    if (errno != EEXIST) return fail("link {}: {}", (folder / candidate).string(), std::strerror(errno));
  }
  return fail("no free name for {}", name);
}

Status saveFileMapping(const fs::path& folder, const std::string& fileId, const std::string& fileName) {
  std::lock_guard lock(mapLock(folder));
  json::Json map = readMap(folder);
  map[fileId] = fileName;
  return writeMap(folder, map);
}

Status removeFileMapping(const fs::path& folder, const std::string& fileId) {
  std::lock_guard lock(mapLock(folder));
  json::Json map = readMap(folder);
  if (map.erase(fileId) == 0) return ok();
  return writeMap(folder, map);
}

std::optional<std::string> getFileNameFromMapping(const fs::path& folder, const std::string& fileId) {
  std::lock_guard lock(mapLock(folder));
  json::Json map = readMap(folder);
  auto it = map.find(fileId);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quorvane::node
