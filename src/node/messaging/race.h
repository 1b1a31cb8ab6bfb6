#pragma once
// The direct-or-relay race shared by every peer message that may go either way (direct
// messages, nudges, call signals).
//
// Contract of `raceDirectAndRelay`:
// - `direct` and `relay` are the two exchanges, each a callable that sends the message
//   one way and returns success only once that way confirmed delivery. They are copied
//   into the tasks that run them and must own (or share) everything they touch, because
//   the losing one may still run after the race has returned.
// - Connected peer: `direct` runs on the caller's thread with the caller's context; on
//   failure the line "<tag> Direct stream failed despite connection, trying relay..." is
//   logged and `relay` runs the same way. Its result is the race's result (the direct
//   error is dropped).
// - Not connected: both run at once as tasks of `tasks`, `direct` with a child of the
//   caller's context limited to `directTimeout`, `relay` with the caller's context. The
//   first success wins ("<tag> Sent via <path> (won race)"), or the second if the first
//   failed ("<tag> Sent via <second> (fallback after <first> failed)"). When both fail
//   the error is "failed to send message: direct: <e>, relay: <e>", the direct error
//   first whichever ended first. The loser is not stopped; its result is dropped.
// - A task the group refuses (closing or full) counts as that path's failure.
// Blocks until the result is known; each exchange must bound itself through its context.
// Thread-safe: every call has its own tasks and result queue.

#include <chrono>
#include <functional>
#include <string_view>

#include "util/context.h"
#include "util/error.h"

namespace quorvane {
class TaskGroup;
}

namespace quorvane::node {

using Exchange = std::function<Status(const Context& ctx)>;

/// Deadline of the direct path while it races the relay.
inline constexpr std::chrono::seconds kRaceDirectTimeout{5};

Status raceDirectAndRelay(TaskGroup& tasks, const Context& ctx, bool connected, Exchange direct, Exchange relay,
                          std::string_view tag = "[DM]",
                          std::chrono::milliseconds directTimeout = kRaceDirectTimeout);

/// The texts of one kind of race, for messages whose lines read differently (call
/// signals): `connectedFallback` is the whole line logged before the relay on a connected
/// peer, `sentVia` starts the success lines ("<sentVia> <path> (won race)") and `failure`
/// starts the error of both paths failing ("<failure>: direct: <e>, relay: <e>").
struct RaceWording {
  std::string_view connectedFallback;
  std::string_view sentVia;
  std::string_view failure;
};

Status raceDirectAndRelay(TaskGroup& tasks, const Context& ctx, bool connected, Exchange direct, Exchange relay,
                          const RaceWording& wording, std::chrono::milliseconds directTimeout = kRaceDirectTimeout);

/// An exchange that starts its work and returns without waiting for it: `done` gets the
/// outcome exactly once, on any thread (possibly before the exchange returns), and must
/// be quick. Like `Exchange` it owns (or shares) what it touches.
using AsyncExchange = std::function<void(const Context& ctx, std::function<void(Status)> done)>;

/// The same race over exchanges that start their own work (a bridge request that
/// completes by itself): no task is spawned, so neither path waits for a thread to take
/// it up. The relay is started first, as it is the path that usually reaches a peer that
/// is not connected; the outcomes, lines and errors are those of the race above, and the
/// connected case still waits for the direct path before it tries the relay.
Status raceDirectAndRelay(const Context& ctx, bool connected, AsyncExchange direct, AsyncExchange relay,
                          const RaceWording& wording, std::chrono::milliseconds directTimeout = kRaceDirectTimeout);

}  // namespace quorvane::node
