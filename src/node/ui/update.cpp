// Self-update and restart. The manifest is fetched once per download; its bytes are kept
// in memory with the verified ".new" program and become version.json only after the swap,
// so version.json always names the program that is installed.

#include "node/ui/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <httplib.h>
#include <openssl/evp.h>

#include "node/base/system_settings.h"
#include "node/core/console_capture.h"
#include "node/core/node.h"
#include "p2p/ids/encoding.h"
#include "p2p/ids/keys.h"
#include "platform/process.h"
#include "util/file.h"
#include "util/log.h"

namespace quorvane::node {

namespace {

constexpr const char* kDefaultVersion = "1.0.0.1";
constexpr std::size_t kPieceSize = 32768;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A download or manifest read that stays idle this long ends.
constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(30);
std::atomic<std::int64_t> idleLimitMs{kIdleTimeout.count()};

std::mutex hookMu;
std::function<void()> beforeRestart;

// The manifest of the verified ".new" program, waiting for `Restart`.
std::mutex pendingMu;
std::optional<std::string> pendingManifest;

// One download at a time: they would all write the same ".new".
std::mutex downloadMu;

std::int64_t componentValue(std::string_view s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return 0;
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::unique_ptr<httplib::Client> updateClient(const SystemSettings& s) {
  auto cli = std::make_unique<httplib::Client>(s.updateServer);
  cli->set_keep_alive(false);
  cli->set_follow_location(false);
  cli->set_connection_timeout(kConnectTimeout);
  const std::chrono::milliseconds idle(idleLimitMs.load());
  cli->set_read_timeout(idle);
  cli->set_write_timeout(idle);
  cli->enable_server_certificate_verification(true);
  if (!s.caFile.empty()) cli->set_ca_cert_path(s.caFile);
  return cli;
}

std::string describe(const httplib::Result& r) {
  if (r) return fmt::format("status {}", r->status);
  return httplib::to_string(r.error());
}

std::filesystem::path versionPath(const std::string& dataDir) {
  return std::filesystem::path(dataDir) / "version.json";
}

Status writeDefaultVersion(const std::string& dataDir) {
  return file::write_file_atomic(versionPath(dataDir), json::indented(json::Json{{"version", kDefaultVersion}}),
                                 0644);
}

std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  return args;
}

[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  (void)StopConsoleCapture(std::chrono::seconds(2));
  ::_exit(code);
}

}  // namespace

void setUpdateIdleLimit(std::chrono::milliseconds limit) { idleLimitMs = limit.count(); }

int compareVersions(std::string_view a, std::string_view b) {
  auto pa = splitDots(a);
  auto pb = splitDots(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? componentValue(pa[i]) : 0;
    std::int64_t y = i < pb.size() ? componentValue(pb[i]) : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::optional<std::int64_t> progressToLog(std::int64_t written, std::int64_t size, std::int64_t& lastLogged) {
  if (size <= 0) return std::nullopt;
  std::int64_t percent = written * 100 / size;
  if (percent / 10 <= lastLogged / 10) return std::nullopt;
  lastLogged = percent;
  return percent;
}

std::vector<std::string> restartArguments(const std::vector<std::string>& args, bool tunOn) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a == "-tun" || a == "--tun" || a.starts_with("-tun=") || a.starts_with("--tun=")) continue;
    out.push_back(a);
  }
  if (tunOn) out.emplace_back("-tun");
  return out;
}

Result<std::string> sha256File(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("open {}: {}", path.string(), std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read {}: {}", path.string(), std::strerror(err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return p2p::encoding::hex_encode(std::span<const std::uint8_t>(digest, len));
}

Status verifyUpdate(const std::filesystem::path& file, const json::Json& manifest, std::string_view publicKeyBase64) {
  auto refuse = [](std::string_view why) { return fail("update verification failed: {}", why); };
  if (publicKeyBase64.empty()) return refuse("no update signing key configured");
  if (!manifest.is_object()) return refuse("manifest is not a JSON object");
  auto text = [&](const char* key) -> std::string {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string version = text("version"), digest = text("sha256"), signature = text("signature");
  if (version.empty() || digest.empty() || signature.empty())
    return refuse("manifest lacks version, sha256 or signature");
  auto key = p2p::encoding::base64_decode(publicKeyBase64);
  if (!key || key->size() != 32) return refuse("invalid update signing key");
  auto sig = p2p::encoding::base64_decode(signature);
  if (!sig) return refuse("invalid signature encoding");
  std::string message = version + "\n" + digest;
  if (!p2p::ed25519_verify(*key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                           *sig))
    return refuse("bad manifest signature");
  auto actual = sha256File(file);
  if (!actual) return refuse(actual.error().message());
  std::string expected = digest;
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (*actual != expected) return refuse("sha256 digest mismatch");
  return ok();
}

void setBeforeRestart(std::function<void()> hook) {
  std::lock_guard lock(hookMu);
  beforeRestart = std::move(hook);
}

void Node::initializeVersion() {
  if (file::exists(versionPath(dataDir))) return;
  if (writeDefaultVersion(dataDir)) log::line("[VERSION] Initialized version.json with {}", kDefaultVersion);
}

Result<json::Json> Node::CheckForUpdates(const Context&) {
  if (!file::exists(versionPath(dataDir))) (void)writeDefaultVersion(dataDir);
  auto unable = [](const char* why) {
    return json::Json{{"success", true}, {"updateAvailable", false}, {"error", why}};
  };
  if (!settings || settings->updateServer.empty()) return unable("Unable to check for updates");
  auto res = updateClient(*settings)->Get("/apps/version.json");
  if (!res) return unable("Unable to check for updates");
  auto manifest = json::parse(res->body);
  if (!manifest || !manifest->is_object()) return unable("Unable to parse version info");

  json::Json current = json::Json{{"version", kDefaultVersion}};
  if (auto text = file::read_file(versionPath(dataDir))) {
    if (auto v = json::parse(*text); v && v->is_object()) current.update(*v);
  }
  std::string currentVersion = current["version"].is_string() ? current["version"].get<std::string>() : "";
  auto latest = manifest->find("version");
  std::string latestVersion = latest != manifest->end() && latest->is_string() ? latest->get<std::string>() : "";
  auto notes = manifest->find("releaseNotes");
  return json::Json{{"success", true},
                    {"updateAvailable", compareVersions(latestVersion, currentVersion) == 1},
                    {"currentVersion", currentVersion},
                    {"latestVersion", latestVersion},
                    {"releaseNotes", notes != manifest->end() ? *notes : json::Json(nullptr)}};
}

std::int64_t Node::GetDownloadProgress() const {
  std::shared_lock lock(downloadProgressMu);
  return downloadProgress;
}

Status Node::DownloadUpdate(const Context&) {
  std::unique_lock busy(downloadMu, std::try_to_lock);
  if (!busy.owns_lock()) return fail("update download already in progress");
  auto setProgress = [this](std::int64_t p) {
    std::unique_lock lock(downloadProgressMu);
    downloadProgress = p;
  };
  setProgress(0);
  if (!settings || settings->updateServer.empty()) return fail("failed to download update: no update server configured");
  auto cli = updateClient(*settings);

  // The manifest that vouches for this download; its bytes become version.json after the swap.
  auto manifestRes = cli->Get("/apps/version.json");
  if (!manifestRes || manifestRes->status != 200)
    return fail("failed to download update: manifest: {}", describe(manifestRes));
  auto manifest = json::parse(manifestRes->body);
  if (!manifest || !manifest->is_object()) return fail("failed to download update: manifest is not a JSON object");

  const std::string path = "/apps/quorvane.exe";
  const std::string url = settings->updateServer + path;
  std::int64_t size = -1;
  if (auto head = cli->Head(path); head && head->status == 200 && head->has_header("Content-Length")) {
    std::int64_t n = componentValue(head->get_header_value("Content-Length"));
    if (n > 0) size = n;
  }

  auto exe = file::executable_path();
  if (exe.empty()) return fail("failed to get executable path: executable path not found");
  std::filesystem::path newPath = exe.string() + ".new";

  int fd = -1;
  std::int64_t written = 0;
  std::int64_t announced = -1;
  std::int64_t lastLogged = -1;
  std::optional<Error> failure;
  int status = 0;
  auto res = cli->Get(
      path,
      [&](const httplib::Response& r) {
        status = r.status;
        if (r.status != 200) return false;
        if (r.has_header("Content-Length")) announced = componentValue(r.get_header_value("Content-Length"));
        if (size <= 0 && announced > 0) size = announced;
        ConsoleLog("[UPDATE] Download started: {} (size: {} bytes)\n", url, size);
        fd = ::open(newPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0755);
        if (fd < 0) {
          failure = Error(fmt::format("failed to create temporary file: open {}: {}", newPath.string(),
                                      std::strerror(errno)));
          return false;
        }
        // The swapped-in program must be runnable whatever the process's mask.
        ::fchmod(fd, 0755);
        return true;
      },
      [&](const char* data, std::size_t len) {
        while (len > 0) {
          std::size_t piece = std::min(len, kPieceSize);
          ssize_t n = ::write(fd, data, piece);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            failure = Error(fmt::format("failed to save update: write {}: {}", newPath.string(),
                                        std::strerror(errno)));
            return false;
          }
          written += n;
          data += n;
          len -= static_cast<std::size_t>(n);
          if (size > 0) {
            setProgress(written * 100 / size);
            if (auto p = progressToLog(written, size, lastLogged))
              ConsoleLog("[UPDATE] Download progress: {}% ({} / {} bytes)\n", *p, written, size);
          }
        }
        return true;
      });

  auto discard = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    if (fd >= 0 || file::exists(newPath)) std::filesystem::remove(newPath);
    return std::unexpected(std::move(e));
  };
  if (failure) return discard(*failure);
  if (!res) {
    if (status != 0 && status != 200) return discard(Error(fmt::format("failed to download update: status {}", status)));
    return discard(Error(fmt::format("failed to download update: {}", httplib::to_string(res.error()))));
  }
  if (res->status != 200) return discard(Error(fmt::format("failed to download update: status {}", res->status)));
  if (fd < 0) return discard(Error("failed to download update: no body"));
  if (announced >= 0 && written != announced)
    return discard(Error(fmt::format("failed to download update: unexpected EOF ({} of {} bytes)", written, announced)));
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    fd = -1;
    return discard(Error(fmt::format("failed to save update: {}", std::strerror(errno))));
  }
  fd = -1;
  if (auto st = verifyUpdate(newPath, *manifest, settings->updatePublicKey); !st) {
    ConsoleLog("[UPDATE] {}\n", st.error().message());
    return discard(st.error());
  }
  {
    std::lock_guard lock(pendingMu);
    pendingManifest = manifestRes->body;
  }
  setProgress(100);
  return ok();
}

void Node::Restart() {
  auto exe = file::executable_path();
  if (exe.empty()) {
    log::write_line("Failed to get executable path: executable path not found");
    endProcess(1);
  }
  std::filesystem::path newPath = exe.string() + ".new";
  std::filesystem::path bakPath = exe.string() + ".bak";
  if (file::exists(newPath)) {
    std::optional<std::string> manifestText;
    {
      std::lock_guard lock(pendingMu);
      manifestText = pendingManifest;
    }
    Status checked = fail("update verification failed: no verified download in this process");
    if (manifestText) {
      auto manifest = json::parse(*manifestText);
      checked = manifest ? verifyUpdate(newPath, *manifest, settings ? settings->updatePublicKey : "")
                         : fail("update verification failed: manifest is not JSON");
    }
    if (!checked) {
      log::line("[RESTART] Discarding the downloaded program: {}", checked.error());
      std::error_code ec;
      std::filesystem::remove(newPath, ec);
    } else {
      std::error_code ec;
      std::filesystem::remove(bakPath, ec);
      std::filesystem::rename(exe, bakPath, ec);
      std::filesystem::rename(newPath, exe, ec);
      if (ec) {
        std::error_code back;
        std::filesystem::rename(bakPath, exe, back);
        log::line("Failed to replace executable: {}", ec.message());
        endProcess(1);
      }
      if (auto st = file::write_file_atomic(versionPath(dataDir), *manifestText, 0644); !st)
        log::line("[RESTART] Failed to write version.json: {}", st.error());
    }
  }
  bool tunOn = false;
  if (auto s = GetSettings(Context::background()); s && s->is_object()) {
    auto it = s->find("tunEnabled");
    tunOn = it != s->end() && *it == true;
  }
  auto args = restartArguments(ownArguments(), tunOn);
  log::write_line("[RESTART] Restarting process...");
  {
    std::lock_guard lock(hookMu);
    if (beforeRestart) beforeRestart();
  }
  platform::StartOptions opts;
  opts.newProcessGroup = false;
  opts.stdoutFd = originalStdout();
  opts.extraEnv = {fmt::format("QUORVANE_WAIT_PID={}", ::getpid())};
  if (auto pid = platform::startProcess(exe, args, opts); !pid) {
    log::line("Failed to restart: {}", pid.error());
    endProcess(1);
  }
  endProcess(0);
}

}  // namespace quorvane::node
