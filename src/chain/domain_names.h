#pragma once
// Domain names (label + ".tovr") and the files that carry the node's own name across
// restarts: mydomain.json, domain_deleted and the flat form of domains.json.
//
// The functions work on a data folder path and hold no state; the node keeps the legacy
// map, `myDomain` and `domainDeleted` under its own lock and calls these to persist them.
// Writes are atomic (temporary file and rename) with mode 0600.

#include <filesystem>
#include <functional>
#include <sys/types.h>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane::chain {

inline constexpr std::string_view kDomainSuffix = ".tovr";
inline constexpr std::string_view kMyDomainFile = "mydomain.json";
inline constexpr std::string_view kDomainDeletedFile = "domain_deleted";
inline constexpr std::string_view kDomainsFile = "domains.json";

/// `isValidDomainFormat`: at least 5 bytes, ends in ".tovr" (byte for byte, so ".TOVR" is
/// not the suffix), and the label before it is non-empty and holds no ".". Case is kept.
bool isValidDomainFormat(std::string_view name) noexcept;

/// What `GetMyRegisteredDomain` shows for a stored own name: the last 5 bytes removed
/// when the value is longer than 4 bytes and ends in ".tovr", anything else unchanged.
std::string registeredDomainLabel(std::string_view myDomain);

/// Replaces domains.json with the text `render` gives. Both forms of the file (the flat
/// form below and the registry's record form) are written only through here, one write at
/// a time per process, and `render` runs inside that turn, so the snapshot taken last is
/// the one that lands last. `creationMode` applies when the file does not exist yet; a
/// rewrite keeps the file's mode. A failure of `render` is returned unchanged.
Status writeDomainsFile(const std::filesystem::path& dataDir, const std::function<Result<std::string>()>& render,
                        mode_t creationMode);

/// `saveDomainsToDisk`: writes `domains` (name → owner peer ID) as domains.json in the
/// flat form, indented by two spaces. A failure is logged with the "[NODE]" tag and
/// returned; callers go on either way.
Status saveDomainsToDisk(const std::filesystem::path& dataDir, const std::map<std::string, std::string>& domains);

/// `saveMyDomainToDisk`: with a non-empty `myDomain`, writes mydomain.json
/// {"domain", "peer_id"} indented by two spaces and prints
/// "[NODE] Saved my domain to disk: %s". With an empty name it writes and prints nothing.
Status saveMyDomainToDisk(const std::filesystem::path& dataDir, std::string_view myDomain, std::string_view ownPeerId);

/// `loadMyDomainFromDisk`: the saved name, or empty when the file is missing, unreadable
/// or undecodable (silently). A "peer_id" that is non-empty and not `ownPeerId` prints
/// "[NODE] Warning: mydomain.json peerID mismatch, ignoring saved domain" and gives empty
/// (the file stays). A non-empty name prints "[NODE] Loaded my domain from disk: %s".
std::string loadMyDomainFromDisk(const std::filesystem::path& dataDir, std::string_view ownPeerId);

/// `deleteMyDomainFromDisk`: removes mydomain.json; a missing file is no error. An empty
/// data folder gives "dataDir required".
Status deleteMyDomainFromDisk(const std::filesystem::path& dataDir);

/// `setDomainDeletedFlag`: writes domain_deleted holding "1".
Status setDomainDeletedFlag(const std::filesystem::path& dataDir);
/// `clearDomainDeletedFlag`: removes domain_deleted and reports the removal error, also
/// when the file was missing.
Status clearDomainDeletedFlag(const std::filesystem::path& dataDir);
/// `loadDomainDeletedFlag`: true when domain_deleted exists.
bool loadDomainDeletedFlag(const std::filesystem::path& dataDir);

}  // namespace quorvane::chain
