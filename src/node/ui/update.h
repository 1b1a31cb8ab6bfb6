#pragma once
// Self-update and restart: the decisions behind `Node::DownloadUpdate` and `Node::Restart`
// as pure functions, so they can be checked without a server or a second process.
//
// An update is accepted only when the manifest names it: "sha256" is the lower-case hex
// digest of the program file and "signature" the base64 Ed25519 signature, by the key of
// the system setting `updatePublicKey`, over the text version + "\n" + sha256. The check
// runs after the download and again right before the program is swapped in.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

/// 1 when `a` is newer than `b`, -1 when older, 0 when equal. Components are split at
/// "."; a missing one, or one that is not a decimal integer (optional sign), counts as 0.
int compareVersions(std::string_view a, std::string_view b);

/// The percent to log after `written` of `size` bytes, when it starts a new ten over the
/// last logged one (`lastLogged` starts at -1 and is updated); nullopt otherwise or when
/// the size is unknown (not above 0).
std::optional<std::int64_t> progressToLog(std::int64_t written, std::int64_t size, std::int64_t& lastLogged);

/// The restart's arguments: `args` (program name excluded) less every spelling of the
/// virtual-LAN switch the flag parser takes ("-tun", "--tun", "-tun=...", "--tun=..."),
/// plus "-tun" at the end when `tunOn`.
std::vector<std::string> restartArguments(const std::vector<std::string>& args, bool tunOn);

/// Lower-case hex SHA-256 of the file, read in pieces.
Result<std::string> sha256File(const std::filesystem::path& path);

/// Checks the file against the manifest and the signing key (standard base64 of the 32
/// raw bytes). Errors: "update verification failed: <reason>".
Status verifyUpdate(const std::filesystem::path& file, const json::Json& manifest, std::string_view publicKeyBase64);

/// How long a manifest read or a download may go without receiving a byte before it
/// ends (30 s unless changed; tests shorten it). Applies to exchanges started later.
void setUpdateIdleLimit(std::chrono::milliseconds limit);

/// Called right before the restarted program is started (the single-instance guard is
/// released there). The entry installs it once at start-up; may stay unset.
void setBeforeRestart(std::function<void()> hook);

}  // namespace quorvane::node
