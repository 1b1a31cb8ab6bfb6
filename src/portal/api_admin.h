#pragma once
// The decisions of the administrator routes that need no network, kept apart so they
// can be checked as tables.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::portal {

/// One bootnode of the dashboard's list, from its discovery record.
struct ListedBootnode {
  /// The record's text after "dnsaddr=", trimmed, capability suffixes kept.
  std::string address;
  std::string peerId;
};

/// The TXT record texts in answer order to dashboard entries: records that do not begin
/// with "dnsaddr=", are empty after it, or do not split (suffixes stripped) into exactly
/// two parts at "/p2p/" are skipped, and a peer ID that an earlier record gave is skipped.
std::vector<ListedBootnode> listBootnodeRecords(const std::vector<std::string>& records);

/// Whether a bootnode at `current` should be offered `latest`: only when both are known
/// (neither is "Unknown") and `latest` is a newer version number, so an equal version
/// written differently or a downgrade is never offered.
bool bootnodeUpdateAvailable(std::string_view current, std::string_view latest);

}  // namespace quorvane::portal
