#pragma once
// The privacy settings file (privacy_settings.json) and the JSON forms of the settings.

#include <string>
#include <string_view>

#include "node/messaging/records.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

/// A missing file gives no blocking and empty lists. Errors: "dataDir required", the read
/// error, or the decoding error of a file that is not a valid settings object.
Result<PrivacySettings> loadPrivacySettings(const std::string& dataDir);
/// Writes the file (two-space indent, mode 0600). Error: "dataDir required" or the write's.
Status savePrivacySettings(const std::string& dataDir, const PrivacySettings& settings);

/// The four keys in their order; lists never null.
json::Record privacySettingsJson(const PrivacySettings& s);
/// Decodes the four keys; missing or null keys are false or empty; any other type is an
/// error; a top level that is not an object (or null) is an error.
Result<PrivacySettings> parsePrivacySettings(const json::Json& v);

/// "peerId" and the four keys; lists as received (null when absent).
json::Record networkPrivacyJson(const NetworkPrivacySettings& s);
Result<NetworkPrivacySettings> parseNetworkPrivacy(const json::Json& v);

/// The check of a cached record against `self`: true when messages are not blocked or
/// `self` is on the record's message allow-list.
[[nodiscard]] bool recordAllowsMessagesFrom(const NetworkPrivacySettings& record, std::string_view self);

}  // namespace quorvane::node
