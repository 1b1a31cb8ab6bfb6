#pragma once
// The data folder and the node's identity key.
//
// Every persistent store of a node lives in one folder, `data`, under a base folder that
// the start-up routine chooses. The node's libp2p identity is one Ed25519 key kept in
// `data/id.json`; it is also the seed of the node's EVM wallet, so it must survive every
// restart unchanged: a missing file is created once, and a file that exists but cannot be
// read, parsed or decoded stops start-up and is never replaced or touched.
//
// id.json is the indented JSON object (two spaces, no trailing newline)
//   {
//     "priv_key": "<standard base64 with padding of the 64 raw key bytes>"
//   }
// with file mode 0600. Nothing but `loadOrCreateIdentity` writes it.

#include <string>
#include <string_view>

#include "p2p/ids/keys.h"
#include "util/error.h"

namespace quorvane::node {

/// The name of the identity file inside the data folder.
inline constexpr std::string_view kIdentityFileName = "id.json";

/// Makes `<base>/data` (mode 0700, parents included), `data/www` (0755) and `data/dm`
/// (0700); an empty base stands for the current folder ("."). Folders that already exist
/// are kept as they are. Returns the data folder's path: "<base>/data" in its lexically
/// normal form ("data" for an empty base).
/// Errors: "mkdir <path>: <reason>" (also when a path exists but is not a folder).
Result<std::string> ensureDataDir(std::string_view baseDir);

/// Reads the identity key from `<dataDir>/id.json`, or creates a new key and the file
/// when the file does not exist (no log line). Errors, after which the file is unchanged:
///   "dataDir required"                        empty dataDir;
///   "open <path>: <reason>"/"read <path>: ..." the file exists but cannot be read;
///   "invalid identity file <path>: <cause>"   not a JSON object with a text "priv_key",
///                                             not base64, or not a 64-byte raw Ed25519 key
///                                             whose public half belongs to its seed;
///   creating: "failed to generate identity key: ..." or the write error.
Result<p2p::Ed25519PrivateKey> loadOrCreateIdentity(std::string_view dataDir);

}  // namespace quorvane::node
