#pragma once
// TXT lookups for bootnode discovery: plain DNS through c-ares, and DNS-over-HTTPS in the
// JSON form ("application/dns-json") as a fallback.
//
// Both are blocking calls with a deadline and are thread-safe; each call uses its own
// resolver channel or HTTP client.

#include <chrono>
#include <string>
#include <vector>

#include "node/base/system_settings.h"
#include "util/context.h"
#include "util/error.h"

namespace quorvane::node {

/// The TXT records of `name` in answer order; the character-strings of one record are
/// joined into one text, as resolvers present them. `servers` is "host:port[,...]" for
/// c-ares (`ares_set_servers_ports_csv`), or "" for the system's resolver configuration.
/// A name that exists without TXT records gives an empty list, not an error.
/// Errors: "lookup <name>: <reason>" (e.g. "... Domain name not found" for NXDOMAIN,
/// "... Could not contact DNS servers"), "lookup <name>: context deadline exceeded" when
/// `ctx` ends first, "invalid DNS resolver setting "<servers>": <reason>".
Result<std::vector<std::string>> LookupTXT(const std::string& name, const std::string& servers, const Context& ctx);

/// Overall time-out of one DNS-over-HTTPS request.
inline constexpr std::chrono::seconds kDoHTimeout{10};

/// Asks each resolver of `settings.dohResolvers` in order with an HTTPS GET of
/// "<path>?name=<name>&type=TXT" and "Accept: application/dns-json", each with a fresh
/// client and a 10 s overall deadline, trusting `settings.caFile` when it is set.
/// A transport error logs "[DOH] %s failed: %v" (URL, error) and moves on (an invalid
/// entry logs the same line with the entry in place of the URL); a status other
/// than 200, a body that is not JSON or a "Status" other than 0 moves on silently. Every
/// "data" of "Answer" is trimmed of leading and trailing '"' and the non-empty texts are
/// kept; when any remain, logs "[DOH] Resolved %d TXT records for %s" and returns them,
/// else the next resolver is asked. Error when all fail: "all DOH providers failed for %s".
Result<std::vector<std::string>> LookupTXTviaDOH(const std::string& name, const SystemSettings& settings);

}  // namespace quorvane::node
