#pragma once
// The checks the start-up routine makes before the node exists.

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane::node {
struct SystemSettings;
}

namespace quorvane::app {

/// "privatePeersEnabled" / "tunEnabled" of settings.json in `dataDir`, with their
/// "[DEBUG check...]" lines. A missing, unreadable or malformed file, or a value that is
/// not a JSON bool, gives false.
bool checkPrivatePeersEnabled(const std::string& dataDir);
bool checkTunEnabled(const std::string& dataDir);

/// The bootnode addresses of the TXT records of `name` ("dnsaddr=" records only, trimmed,
/// capability suffixes cut), in answer order. Errors: "DNS lookup failed: %w".
Result<std::vector<std::string>> discoverBootnodesFromDNS(const std::string& name,
                                                          const node::SystemSettings& settings);

/// The records of `txt` that name bootnodes, as `discoverBootnodesFromDNS` keeps them.
std::vector<std::string> bootnodeAddressesFromTXT(const std::vector<std::string>& txt);

}  // namespace quorvane::app
