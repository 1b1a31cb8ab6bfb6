#pragma once
// What a bootnode's TURN server prints: one line per authentication request (client
// address and user name, never the password) and the library's info, warning and error
// lines under "[TURN] [<scope>]". Debug and trace lines never reach these hooks.

#include <string>

#include "p2p/turn.h"

namespace quorvane::node {

/// Sets `opts.auth` (every user name gets `password`) and `opts.log`. Peer-supplied texts
/// in the lines are escaped. The hooks hold no state and may run on any thread.
void setTurnHooks(p2p::TurnOptions& opts, std::string password);

}  // namespace quorvane::node
