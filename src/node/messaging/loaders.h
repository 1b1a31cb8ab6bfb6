#pragma once
// The message stores that `New` loads at start-up. This build keeps no conversations and
// no room history on disk yet: both loaders give empty maps.

#include <string>
#include <unordered_map>
#include <vector>

#include "node/messaging/records.h"
#include "util/error.h"

namespace quorvane::node {

/// Conversations by peer ID. Error: "dataDir required" for an empty argument.
Result<std::unordered_map<std::string, std::vector<DMMessage>>> loadAllDMs(const std::string& dataDir);
/// Room histories by room name from publictalk.json (rooms.cpp): a missing file is an
/// empty map; a read error or malformed text is returned. Error: "dataDir required" for
/// an empty argument.
Result<std::unordered_map<std::string, std::vector<RoomMessage>>> loadAllPublicTalk(const std::string& dataDir);

}  // namespace quorvane::node
