#pragma once
// Shared plumbing of the bootnode network: protocol IDs, the one-shot push, the sender
// checks and a typed reader for decoded JSON objects.
//
// Every push is one JSON object followed by a newline on a fresh stream; the receiver
// reads exactly one value (capped at 1 MiB, 30 s), acts on it and closes the stream
// without an answer. The sender waits for that close, so when a push returns the
// receiver has dealt with it; pushes of one protocol to one peer go out one at a time
// (`queuePush`), so they are applied in the order they were made.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "node/core/keyed_mutex.h"
#include "p2p/ids/peer_id.h"
#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane::p2p {
class Stream;
struct SendError;
struct JsonRequest;
}

namespace quorvane::node {

class Node;

/// The IDs of the bootnode network's protocols; the node's protocol table uses these.
namespace proto {
inline constexpr const char* kPeerRegistry = "/quorvane/peerreg/1.0.0";
inline constexpr const char* kPeerGossip = "/quorvane/peergossip/1.0.0";
inline constexpr const char* kPeersGossip = "/quorvane/peersgossip/1.0.0";
inline constexpr const char* kDomainGossip = "/quorvane/domaingossip/1.0.0";
inline constexpr const char* kPeerStatus = "/quorvane/peerstatus/1.0.0";
inline constexpr const char* kOnlineStatus = "/quorvane/onlinestatus/1.0.0";
inline constexpr const char* kRoomGossip = "/quorvane/roomgossip/1.0.0";
inline constexpr const char* kPageVisibility = "/quorvane/pagevisibility/1.0.0";
inline constexpr const char* kSubAdmins = "/quorvane/subadmins/1.0.0";
inline constexpr const char* kBootnodeAliases = "/quorvane/bootnodealiases/1.0.0";
inline constexpr const char* kPeerInfo = "/quorvane/peerinfo/1.0.0";
}  // namespace proto

/// Deadline for opening a periodic or event push.
inline constexpr std::chrono::seconds kPushOpenTimeout{5};
/// Deadline per attempt of the two pushes to a newly registered peer.
inline constexpr std::chrono::seconds kNewcomerOpenTimeout{10};
/// Deadline of a read or reply for which no other deadline is given.
inline constexpr std::chrono::seconds kDefaultExchangeTimeout{30};

/// Deadline of one queued push, from the open to the receiver's close.
inline constexpr std::chrono::seconds kPushTimeout{15};

/// Opens a stream of `protocol` to `target`, writes `line` (a JSON object followed by a
/// newline), ends the writing half and waits for the receiver to close its side, all
/// within `timeout`. Blocking; safe from any thread.
std::expected<void, p2p::SendError> pushLine(const Node& n, const p2p::PeerId& target, std::string_view protocol,
                                        std::string_view line, std::chrono::milliseconds timeout);

/// Every peer the host is connected to, except `except` and, when `skipBootnodes`,
/// except bootnodes (`IsBootnodePeer`).
std::vector<p2p::PeerId> pushTargets(const Node& n, std::string_view except, bool skipBootnodes);

/// How a push waits in its (peer, protocol) lane: a snapshot replaces an older one of
/// the lane that has not gone out yet; events all go out, in order.
enum class PushKind { Snapshot, Event };

/// The outcome of one queued push, given to its callback in the push's task.
using PushDone = std::function<void(const p2p::PeerId& target, const std::expected<void, p2p::SendError>& sent)>;

/// Queues the push of `line` to `target` on the node's push group (`Node::pushTasks`, or
/// `Node::tasks` when it has none), behind the earlier pushes
/// of `protocol` to the same peer (one writer per peer and protocol). `done` (may be
/// empty) runs after the attempt. Returns false when the node refuses the task (closed,
/// or its queue is full: logged once a second).
bool queuePush(const Node& n, const p2p::PeerId& target, const char* protocol,
               std::shared_ptr<const std::string> line, PushKind kind, PushDone done = {});

/// `queuePush` to every target, all sharing `line`; `onSent` (may be empty) runs after a
/// successful push. Failures are silent. Returns the number of targets.
std::size_t pushToAll(const Node& n, const std::vector<p2p::PeerId>& targets, const char* protocol, std::string line,
                      PushKind kind, std::function<void(const p2p::PeerId&)> onSent = {});

/// `value` as one compact JSON text followed by a newline.
std::string jsonLine(const json::Json& value);
std::string jsonLine(const json::Record& value);

/// Reads the one JSON value of an incoming push or request (30 s, 1 MiB).
Result<json::Json> readMessage(p2p::Stream& stream);
/// The decoded first value of an inbound request, or why there is none.
Result<json::Json> readMessage(const p2p::JsonRequest& request);

/// Runs `fn` as the node's task `name` (every connection watch and retry has one).
/// Returns false, and `fn` never runs, when the node's task group refuses it.
bool spawn(const Node& n, std::string_view name, std::function<void()> fn);

/// True when `peerId` is one of `BootnodePeerIDs`, the bootnodes of the start-up
/// bootstrap list: the only senders whose pushes are accepted.
[[nodiscard]] bool isStartupBootnode(const Node& n, std::string_view peerId);

/// The sender check of a bootnode push: true when the stream's remote peer is one of
/// `BootnodePeerIDs`. Otherwise closes the stream unread and, when `tag` is not empty,
/// logs "<tag> REJECTED - sender <id>... is not a bootnode".
bool acceptPushSender(const Node& n, p2p::Stream& stream, std::string_view tag = {});

/// The sender check of a bootnode push given as a request: true when `request.peer` is
/// one of `BootnodePeerIDs`; otherwise, when `tag` is not empty, logs
/// "<tag> REJECTED - sender <id>... is not a bootnode".
bool acceptPushSender(const Node& n, const p2p::JsonRequest& request, std::string_view tag = {});

/// Holds the apply lock of the request's sender and protocol (`Node::pushApplyLocks`):
/// pushes of one sender on one protocol are applied one at a time, in arrival order.
[[nodiscard]] KeyedMutex::Guard applyInOrder(Node& n, const p2p::JsonRequest& request);

/// Whether private-peers mode is on, read afresh from the settings on every call.
[[nodiscard]] bool privatePeersOn(const Node& n);

/// A list printed the way log lines show lists: "[a b c]".
std::string bracketList(const std::vector<std::string>& items);

/// Reads the fields of a decoded JSON message the way a typed decoder fills a record:
/// an absent or null field is the zero value, a field of another type is an error (the
/// first one is kept), unknown fields are ignored. A top-level null is an empty record;
/// any other top level that is not an object is an error.
class MessageFields {
 public:
  MessageFields(const json::Json& value, std::string_view typeName);

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  std::vector<std::string> texts(std::string_view key);
  std::map<std::string, bool> flags(std::string_view key);
  std::map<std::string, std::string> textMap(std::string_view key);
  std::map<std::string, std::int64_t> intMap(std::string_view key);
  /// The elements of an array of objects (null elements become empty objects).
  std::vector<json::Json> objects(std::string_view key);

  /// The first type error, if any.
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  [[nodiscard]] bool ok() const { return !error_.has_value(); }

 private:
  const json::Json* field(std::string_view key);
  void mismatch(std::string_view key, const json::Json& got, std::string_view want);

  const json::Json& value_;
  std::string type_;
  std::optional<Error> error_;
};

/// The JSON kind of a value as decoders name it: "string", "number", "object", ...
std::string_view jsonKind(const json::Json& v);

}  // namespace quorvane::node
