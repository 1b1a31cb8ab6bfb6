#include "node/base/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/file.h"
#include "util/json.h"

namespace quorvane::node {

namespace fs = std::filesystem;

namespace {

// Creates `dir` with exactly `mode` (whatever the umask) when it is missing. An existing
// folder is kept as it is; an existing non-folder is an error.
Status makeDir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (::chmod(dir.c_str(), mode) != 0) return fail("chmod {}: {}", dir.string(), std::strerror(errno));
    return ok();
  }
  int e = errno;
  if (e == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir {}: {}", dir.string(), std::strerror(ENOTDIR));
  }
  return fail("mkdir {}: {}", dir.string(), std::strerror(e));
}

// Creates `dir` and every missing parent, each new one with `mode`.
Status makeDirAll(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail("mkdir {}: {}", dir.string(), std::strerror(ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = makeDirAll(parent, mode); !s) return s;
  }
  return makeDir(dir, mode);
}

Result<p2p::Ed25519PrivateKey> createIdentity(const fs::path& path) {
  auto key = p2p::Ed25519PrivateKey::generate();
  if (!key) return std::unexpected(key.error().wrap("failed to generate identity key"));
  json::Record doc;
  doc["priv_key"] = key->raw_base64();
  if (auto s = file::write_file_atomic(path, json::indented(doc), 0600); !s) return std::unexpected(s.error());
  return key;
}

}  // namespace

Result<std::string> ensureDataDir(std::string_view baseDir) {
  fs::path base = baseDir.empty() ? fs::path(".") : fs::path(std::string(baseDir));
  fs::path data = (base / "data").lexically_normal();
  if (auto s = makeDirAll(data, 0700); !s) return std::unexpected(s.error());
  if (auto s = makeDir(data / "www", 0755); !s) return std::unexpected(s.error());
  if (auto s = makeDir(data / "dm", 0700); !s) return std::unexpected(s.error());
  return data.string();
}

Result<p2p::Ed25519PrivateKey> loadOrCreateIdentity(std::string_view dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  fs::path path = fs::path(std::string(dataDir)) / kIdentityFileName;

  // Tell "missing" apart from "cannot be read": only a missing file may be created.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail("open {}: {}", path.string(), std::strerror(errno));
    return createIdentity(path);
  }
  auto text = file::read_file(path);
  if (!text) return std::unexpected(text.error());

  auto invalid = [&](const std::string& cause) {
    return fail("invalid identity file {}: {}", path.string(), cause);
  };
  auto doc = json::parse(*text);
  if (!doc) return invalid(doc.error().message());
  if (!doc->is_object()) return invalid("not a JSON object");
  std::string encoded;
  if (auto it = doc->find("priv_key"); it != doc->end() && !it->is_null()) {
    if (!it->is_string()) return invalid("\"priv_key\" is not a string");
    encoded = it->get<std::string>();
  }
  auto key = p2p::Ed25519PrivateKey::from_raw_base64(encoded);
  if (!key) return invalid(key.error().message());
  return key;
}

}  // namespace quorvane::node
