#pragma once
// The message stores that `New` loads at start-up. Conversations come from the dm folder
// (dm_store.cpp); this build keeps no room history on disk yet, so that loader gives an
// empty map.

#include <string>
#include <unordered_map>
#include <vector>

#include "node/messaging/records.h"
#include "util/error.h"

namespace quorvane::node {

/// Conversations by peer ID, one per dm/<peer ID>.json; files that cannot be read or
/// parsed, folders and other names are left out. A missing dm folder gives an empty map.
/// Errors: "dataDir required" for an empty argument, or the folder's listing error.
Result<std::unordered_map<std::string, std::vector<DMMessage>>> loadAllDMs(const std::string& dataDir);
/// Room histories by room name from publictalk.json (rooms.cpp): a missing file is an
/// empty map; a read error or malformed text is returned. Error: "dataDir required" for
/// an empty argument.
Result<std::unordered_map<std::string, std::vector<RoomMessage>>> loadAllPublicTalk(const std::string& dataDir);

}  // namespace quorvane::node
