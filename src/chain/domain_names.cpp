#include "chain/domain_names.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace quorvane::chain {
namespace {

constexpr mode_t kFileMode = 0600;

}  // namespace

bool isValidDomainFormat(std::string_view name) noexcept {
  if (name.size() < kDomainSuffix.size() || !name.ends_with(kDomainSuffix)) return false;
  std::string_view label = name.substr(0, name.size() - kDomainSuffix.size());
  return !label.empty() && label.find('.') == std::string_view::npos;
}

std::string registeredDomainLabel(std::string_view myDomain) {
  if (myDomain.size() > 4 && myDomain.ends_with(kDomainSuffix)) {
    myDomain.remove_suffix(kDomainSuffix.size());
  }
  return std::string(myDomain);
}

Status writeDomainsFile(const std::filesystem::path& dataDir, const std::function<Result<std::string>()>& render,
                        mode_t creationMode) {
  static std::mutex mu;
  std::lock_guard turn(mu);
  auto text = render();
  if (!text) return fail(text.error());
  const auto path = dataDir / kDomainsFile;
  mode_t mode = creationMode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return file::write_file_atomic(path, *text, mode);
}

Status saveDomainsToDisk(const std::filesystem::path& dataDir, const std::map<std::string, std::string>& domains) {
  json::Json flat = json::Json::object();
  for (const auto& [name, peer] : domains) flat[name] = peer;
  auto st = writeDomainsFile(dataDir, [&]() -> Result<std::string> { return json::indented(flat); }, kFileMode);
  if (!st) log::line("[NODE] Failed to save domains.json: {}", st.error());
  return st;
}

Status saveMyDomainToDisk(const std::filesystem::path& dataDir, std::string_view myDomain,
                          std::string_view ownPeerId) {
  if (myDomain.empty()) return ok();
  json::Record rec;
  rec["domain"] = std::string(myDomain);
  rec["peer_id"] = std::string(ownPeerId);
  auto st = file::write_file_atomic(dataDir / kMyDomainFile, json::indented(rec), kFileMode);
  if (!st) {
    log::line("[NODE] Failed to save my domain: {}", st.error());
    return st;
  }
  log::line("[NODE] Saved my domain to disk: {}", log::sanitize(myDomain));
  return ok();
}

std::string loadMyDomainFromDisk(const std::filesystem::path& dataDir, std::string_view ownPeerId) {
  auto text = file::read_file(dataDir / kMyDomainFile);
  if (!text) return "";
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return "";
  const auto domain_it = doc->find("domain");
  const auto peer_it = doc->find("peer_id");
  // A key of the wrong type makes the whole file undecodable.
  if (domain_it != doc->end() && !domain_it->is_string() && !domain_it->is_null()) return "";
  if (peer_it != doc->end() && !peer_it->is_string() && !peer_it->is_null()) return "";
  std::string domain = domain_it != doc->end() && domain_it->is_string() ? domain_it->get<std::string>() : "";
  std::string peer = peer_it != doc->end() && peer_it->is_string() ? peer_it->get<std::string>() : "";
  if (!peer.empty() && peer != ownPeerId) {
    log::line("[NODE] Warning: mydomain.json peerID mismatch, ignoring saved domain");
    return "";
  }
  if (!domain.empty()) log::line("[NODE] Loaded my domain from disk: {}", log::sanitize(domain));
  return domain;
}

Status deleteMyDomainFromDisk(const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  std::error_code ec;
  std::filesystem::remove(dataDir / kMyDomainFile, ec);
  if (ec) return fail("remove {}: {}", (dataDir / kMyDomainFile).string(), ec.message());
  return ok();
}

Status setDomainDeletedFlag(const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  return file::write_file_atomic(dataDir / kDomainDeletedFile, "1", kFileMode);
}

Status clearDomainDeletedFlag(const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return fail("dataDir required");
  const auto path = dataDir / kDomainDeletedFile;
  if (::remove(path.c_str()) != 0) return fail("remove {}: {}", path.string(), std::strerror(errno));
  return ok();
}

bool loadDomainDeletedFlag(const std::filesystem::path& dataDir) {
  if (dataDir.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(dataDir / kDomainDeletedFile, ec);
}

}  // namespace quorvane::chain
