#pragma once
// The node's games manager: the games library's own, under the name the node declares.

#include "games/manager.h"

namespace quorvane::node::games {

class Manager : public quorvane::games::Manager {
 public:
  using quorvane::games::Manager::Manager;
};

}  // namespace quorvane::node::games
