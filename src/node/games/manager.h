#pragma once
// The node's games manager: the games library's own, plus the per-peer snapshot ordering
// of this node's sends.

#include "games/manager.h"
#include "node/games/outbox.h"

namespace quorvane::node::games {

class Manager : public quorvane::games::Manager {
 public:
  using quorvane::games::Manager::Manager;
  SnapshotOutbox outbox;
};

}  // namespace quorvane::node::games
