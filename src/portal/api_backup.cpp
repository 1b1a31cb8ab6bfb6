// Backups: statistics of the data directory, a zip of the program and its data, its
// download, the folder shown in the file manager, and the identity file in an archive of
// its own.
//
// Archives are built in a private temporary folder of this process (mode 0700), one at a
// time. libzip writes the archive under a temporary name and renames it only once it is
// complete, so a failed backup leaves no partial file and never replaces the last good
// one. Files are read through a source that opens them at write time without following
// links, one at a time, so neither memory nor open descriptors grow with the data.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "node/core/node.h"
#include "node/messaging/loaders.h"
#include "platform/open_folder.h"
#include "platform/process.h"
#include "portal/web_browser.h"
#include "util/file.h"

namespace quorvane::portal {

namespace fs = std::filesystem;

namespace {

std::mutex backupMu;          // one backup at a time
std::mutex backupPathMu;      // guards lastBackupPath
std::string lastBackupPath;   // the last archive this process built; empty at start

// The process's private folder for archives, made on first use.
Result<fs::path> privateTempDir() {
  static std::mutex mu;
  static fs::path dir;
  std::lock_guard lock(mu);
  if (!dir.empty() && fs::is_directory(dir)) return dir;
  std::string pattern = (platform::tempDir() / "quorvane-backup-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp {}: {}", pattern, std::strerror(errno));
  ::chmod(pattern.c_str(), 0700);
  dir = pattern;
  return dir;
}

// A libzip source over one file, opened (without following links) only while libzip
// reads it.
struct FileSource {
  fs::path path;
  int fd = -1;
  struct stat st{};
  zip_error_t error{};
};

zip_int64_t fileSourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<FileSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src->fd = ::open(src->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (src->fd < 0) {
        zip_error_set(&src->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(src->fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          zip_error_set(&src->error, ZIP_ER_READ, errno);
          return -1;
        }
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (src->fd >= 0) ::close(src->fd);
      src->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* zst = static_cast<zip_stat_t*>(data);
      zip_stat_init(zst);
      zst->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE;
      zst->mtime = src->st.st_mtime;
      zst->size = static_cast<zip_uint64_t>(src->st.st_size);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      if (src->fd >= 0) ::close(src->fd);
      zip_error_fini(&src->error);
      delete src;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zipError(zip_t* za) { return zip_strerror(za); }

// Adds the file at `path` as the deflated entry `name` with the file's size, time and mode.
Status addFileToZipWB(zip_t* za, const fs::path& path, const std::string& name) {
  auto* src = new FileSource{.path = path};
  zip_error_init(&src->error);
  if (::lstat(path.c_str(), &src->st) != 0) {
    int err = errno;
    zip_error_fini(&src->error);
    delete src;
    return fail("lstat {}: {}", path.string(), std::strerror(err));
  }
  zip_source_t* zs = zip_source_function(za, fileSourceCallback, src);
  if (zs == nullptr) {
    zip_error_fini(&src->error);
    delete src;
    return fail("{}", zipError(za));
  }
  zip_int64_t idx = zip_file_add(za, name.c_str(), zs, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(zs);
    return fail("{}", zipError(za));
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(src->st.st_mode) << 16);
  zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), src->st.st_mtime, 0);
  return ok();
}

Status addDirEntry(zip_t* za, const fs::path& path, const std::string& name) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail("lstat {}: {}", path.string(), std::strerror(errno));
  zip_int64_t idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (idx < 0) return fail("{}", zipError(za));
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(st.st_mode) << 16);
  zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
  return ok();
}

// Depth first, each folder's entries in name order, a folder's own entry before its
// contents. Links are not followed (nor archived).
Status addTree(zip_t* za, const fs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fail("open {}: {}", dir.string(), ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::string name = prefix + e.path().filename().string();
    auto status = e.symlink_status(ec);
    if (ec) return fail("lstat {}: {}", e.path().string(), ec.message());
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (auto st = addDirEntry(za, e.path(), name + "/"); !st) return st;
      if (auto st = addTree(za, e.path(), name + "/"); !st) return st;
    } else if (auto st = addFileToZipWB(za, e.path(), name); !st) {
      return st;
    }
  }
  return ok();
}

// Bytes of every non-folder entry below `dir` (nothing when it is not a folder).
std::uint64_t treeSize(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe)) {
      auto n = it->file_size(fe);
      if (!fe) total += n;
    }
  }
  return total;
}

Result<fs::path> absoluteExecutable() {
  auto exe = file::executable_path();
  if (exe.empty()) return fail("executable path not found");
  return fs::absolute(exe);
}

// Builds the archive under its final name (libzip writes a temporary file and renames
// it at the close). An error leaves any earlier archive of that name untouched.
Result<std::string> buildBackup(const node::Node& n, const fs::path& exe) {
  auto dir = privateTempDir();
  if (!dir) return fail("Failed to create zip file: {}", dir.error());
  fs::path zipPath = *dir / (n.PeerID() + ".zip");
  int zerr = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail("Failed to create zip file: {}", msg);
  }
  if (auto st = addFileToZipWB(za, exe, exe.filename().string()); !st) {
    zip_discard(za);
    return fail("Failed to add executable to zip: {}", st.error());
  }
  if (auto st = addTree(za, n.dataDir, "data/"); !st) {
    zip_discard(za);
    return fail("Failed to add data directory to zip: {}", st.error());
  }
  if (zip_close(za) != 0) {
    std::string msg = zipError(za);
    zip_discard(za);
    return fail("Failed to write zip file: {}", msg);
  }
  ::chmod(zipPath.c_str(), 0600);
  return zipPath.string();
}

}  // namespace

void WebBrowser::apiBackupStats(const Request&, Response& res) {
  if (!node_) return write_json_failure(res, "node not available");
  auto exe = absoluteExecutable();
  if (!exe) return write_json_failure(res, "Failed to get executable path: " + exe.error().message());
  std::size_t dmCount = 0;
  if (auto dms = node::loadAllDMs(node_->dataDir))
    for (const auto& [peer, list] : *dms) dmCount += list.size();
  std::size_t roomCount = 0;
  if (auto talk = node::loadAllPublicTalk(node_->dataDir)) roomCount = talk->size();
  fs::path data(node_->dataDir);
  constexpr double kMiB = 1048576.0;
  double files = static_cast<double>(treeSize(data / "sentfiles") + treeSize(data / "receivedfiles")) / kMiB;
  write_json(res, json::Json{{"success", true},
                             {"dmCount", dmCount},
                             {"roomCount", roomCount},
                             {"filesSizeMB", files},
                             {"dataDirSizeMB", static_cast<double>(treeSize(data)) / kMiB},
                             {"binaryPath", exe->string()},
                             {"dataDir", node_->dataDir},
                             {"peerId", node_->PeerID()}});
}

void WebBrowser::apiBackupCreate(const Request& req, Response& res) {
  if (!allow_methods(req, res, {"POST"}, MethodRefusal::JsonCapital)) return;
  if (!node_) return write_json_failure(res, "node not available");
  auto exe = absoluteExecutable();
  if (!exe) return write_json_failure(res, "Failed to get executable path: " + exe.error().message());
  std::lock_guard one(backupMu);
  auto built = buildBackup(*node_, *exe);
  if (!built) return write_json_failure(res, built.error().message());
  {
    std::lock_guard lock(backupPathMu);
    lastBackupPath = *built;
  }
  write_json(res, json::Json{{"success", true}, {"zipPath", *built}});
}

void WebBrowser::apiBackupDownload(const Request&, Response& res) {
  std::string path;
  {
    std::lock_guard lock(backupPathMu);
    path = lastBackupPath;
  }
  if (path.empty()) return write_error(res, 404, "No backup available. Create a backup first.");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return write_error(res, 404, "Backup file not found");
    return write_error(res, 500, "Failed to open backup file");
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return write_error(res, 500, "Failed to get file info");
  }
  auto size = static_cast<std::size_t>(st.st_size);
  res.status = 200;
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", fs::path(path).filename().string()));
  // Streamed from the open file: a later backup renaming over the path does not change
  // what this answer sends.
  auto shared = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_content_provider(size, "application/zip",
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> buf(std::min<std::size_t>(length, 1 << 16));
                             ssize_t n = ::pread(*shared, buf.data(), buf.size(), static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<std::size_t>(n));
                           });
}

void WebBrowser::apiBackupOpenFolder(const Request& req, Response& res) {
  if (!node_) return write_json_failure(res, "node not available");
  std::string target = req.get_param_value("target");
  fs::path path;
  if (target == "data") {
    path = node_->dataDir;
  } else if (target == "binary") {
    if (auto exe = absoluteExecutable()) path = *exe;
  } else {
    return write_json_failure(res, "invalid target");
  }
  if (path.empty()) return write_json_failure(res, "path not found");
  if (auto st = platform::openInFileManager(path); !st)
    return write_json_failure(res, "Failed to open folder: " + st.error().message());
  write_json(res, json::Json{{"success", true}});
}

void WebBrowser::apiBackupDownloadKey(const Request&, Response& res) {
  if (!node_) return write_error(res, 404, "Identity file not found");
  auto key = file::read_file(fs::path(node_->dataDir) / "id.json");
  if (!key) return write_error(res, 404, "Identity file not found");
  // Small: built in memory, never on disk.
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &err) : nullptr;
  if (za == nullptr) {
    if (buffer) zip_source_free(buffer);
    zip_error_fini(&err);
    return write_error(res, 500, "Failed to create zip");
  }
  zip_source_keep(buffer);
  zip_source_t* entry = zip_source_buffer(za, key->data(), key->size(), 0);
  zip_int64_t idx = entry ? zip_file_add(za, "id.json", entry, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (entry) zip_source_free(entry);
    zip_discard(za);
    zip_source_free(buffer);
    zip_error_fini(&err);
    return write_error(res, 500, "Failed to create zip");
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  std::string archive;
  bool built = zip_close(za) == 0;
  if (!built) zip_discard(za);
  if (built && zip_source_open(buffer) == 0) {
    char chunk[8192];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) archive.append(chunk, n);
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&err);
  if (!built || archive.empty()) return write_error(res, 500, "Failed to create zip");
  res.status = 200;
  res.set_header("Content-Disposition",
                 fmt::format("attachment; filename=\"quorvane-key-{}.zip\"", node_->PeerID()));
  // Sent without a length, as it is written.
  auto body = std::make_shared<std::string>(std::move(archive));
  res.set_chunked_content_provider("application/zip", [body](std::size_t offset, httplib::DataSink& sink) {
    if (offset < body->size()) {
      if (!sink.write(body->data() + offset, body->size() - offset)) return false;
    }
    sink.done();
    return true;
  });
}

}  // namespace quorvane::portal
