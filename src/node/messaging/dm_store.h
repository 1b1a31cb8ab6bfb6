#pragma once
// The direct-message stores of the data directory.
//
//   dm/<peer ID>.json     the whole conversation with one peer: a JSON array of DMMessage
//   accepted_peers.json   the peers whose conversations the user accepted: an array of IDs
//   dm_last_seen.json     per peer, how many messages the conversation held when last read
//
// All three are written whole (two-space indent, mode 0600) through an atomic replace, so a
// reader sees the old or the new file, never a torn one. The functions here take no
// decision and hold no lock: callers serialise saves of one file (DMState below does it
// for the node). Every function fails with "dataDir required" for an empty data
// directory and then touches no file.
//
// `DMState` is the node's bookkeeping around these files: the ordering of conversation
// saves, the one lock of the two small files and the message ids seen lately.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/messaging/records.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::node {

// ---- Records as JSON --------------------------------------------------------------------

/// The stored form: "from", "nick", "message", "timestamp", then "edited" and "deleted"
/// only while true.
json::Record dmMessageJson(const DMMessage& m);
/// A list of messages as a JSON array (never null).
json::Record dmMessagesJson(const std::vector<DMMessage>& list);
/// Reads one stored message; a key of the wrong type or a bad time is an error.
Result<DMMessage> dmMessageFrom(const json::Json& v);

// ---- Files ------------------------------------------------------------------------------

Status saveDMs(const std::string& dataDir, const std::string& peerId, const std::vector<DMMessage>& list);
/// A missing file gives an empty list; a read or parse failure gives the error.
Result<std::vector<DMMessage>> loadDMs(const std::string& dataDir, const std::string& peerId);
/// Removes dm/<peer ID>.json; a missing file is no error.
Status deleteDMs(const std::string& dataDir, const std::string& peerId);

/// A missing file gives an empty set; a parse failure gives the error.
Result<std::set<std::string>> loadAcceptedPeers(const std::string& dataDir);
Status saveAcceptedPeers(const std::string& dataDir, const std::set<std::string>& peers);

/// A missing file gives an empty map; a parse failure gives the error.
Result<std::map<std::string, std::int64_t>> loadLastSeenCounts(const std::string& dataDir);
Status saveLastSeenCounts(const std::string& dataDir, const std::map<std::string, std::int64_t>& counts);

// ---- The node's bookkeeping -----------------------------------------------------------

/// How long a (sender, id) pair is remembered after its message was stored.
inline constexpr std::chrono::minutes kSeenIdLifetime{10};
/// The longest message id accepted; longer ones are refused as malformed.
inline constexpr std::size_t kMaxMessageIdLength = 64;

/// Thread-safe. Lock order: a conversation's save lock, then `Node::dmStorageMu`;
/// `filesMu` before `Node::dmStorageMu`; while `dmStorageMu` is held only the internal
/// counter lock is taken (by `changed`).
class DMState {
 public:
  /// Serialises the read-change-rewrite of accepted_peers.json and dm_last_seen.json.
  std::mutex filesMu;
  /// Serialises the snapshot and write of privacy_settings.json.
  std::mutex privacySaveMu;

  /// Conversation saves, ordered and grouped. A writer changes the conversation under
  /// `dmStorageMu`, takes a ticket with `changed` while still holding it, releases the
  /// lock and calls `settle`: that writes the newest copy of the conversation unless a
  /// write that already included the writer's change has landed, so a newer copy is never
  /// overwritten by an older one and writers that arrive together share one write.
  /// `snapshot` is called with no lock held by the caller and must take the copy itself;
  /// nullopt stands for a conversation that is gone, whose file `write` then removes.
  using Snapshot = std::optional<std::vector<DMMessage>>;
  std::uint64_t changed(const std::string& peerId);
  Status settle(const std::string& peerId, std::uint64_t ticket, const std::function<Snapshot()>& snapshot,
                const std::function<Status(const Snapshot&)>& write);

  /// Message ids: `claim` answers Stored when the pair was stored lately, Mine when the
  /// caller is now the one to store it (it must call `release` with the outcome), and
  /// Busy when another copy is still being stored after `wait`.
  enum class Claim { Mine, Stored, Busy };
  Claim claim(const std::string& sender, const std::string& id, std::chrono::milliseconds wait);
  void release(const std::string& sender, const std::string& id, bool stored);

 private:
  struct Conversation {
    std::mutex saveMu;
    std::uint64_t changes = 0;  // guarded by DMState::mu_
    std::uint64_t written = 0;  // guarded by saveMu
  };
  std::shared_ptr<Conversation> conversation(const std::string& peerId);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Conversation>> conversations_;

  struct Seen {
    bool stored = false;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex seenMu_;
  std::condition_variable seenCv_;
  std::map<std::string, Seen> seen_;
  std::chrono::steady_clock::time_point lastPrune_{};
};

}  // namespace quorvane::node
