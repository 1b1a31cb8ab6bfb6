#pragma once
// Connection upkeep of ordinary nodes: the known peers' addresses go into the peerstore
// (never dialled), and the bootnode monitor reconnects with back-off when no bootnode is
// connected.
//
// The monitor passes every 2 s. Its state (`wasConnected`, `attempts`, `reconnecting`)
// is shared with the one reconnection task it may have running; each task waits
// min(2 x attempts-before-it, 30) s, so successive delays are 0, 2, 4 ... 28, 30, 30 s
// until a reconnection succeeds and the count starts again.
//
// A node that lost its bootnodes owes a registration until a reconnection task has
// registered again. The connection can come back without the task (the DHT or the relay
// client redial a bootnode, or the task's registration was refused while the bootnode was
// turning the node away); a pass that finds a bootnode connected with the registration
// still owed starts a task all the same, whose connect returns at once and which then
// registers and fetches the registry. Without it the node would stay out of the
// bootnode's registry for as long as that connection lasts.
//
// A bootnode that restarts comes back with an empty registry, and the node's next
// connection to it can be up again before the monitor's next pass. The disconnection
// notice therefore records that the last bootnode went away; the next pass counts that as
// a loss even when it finds a bootnode connected.

#include <atomic>
#include <chrono>
#include <memory>

namespace quorvane::node {

inline constexpr std::chrono::seconds kMonitorPeriod{2};
inline constexpr std::chrono::seconds kKnownPeerRefreshPeriod{30};
inline constexpr std::chrono::hours kKnownPeerAddrTtl{1};
inline constexpr std::chrono::seconds kReconnectDialTimeout{10};
inline constexpr std::chrono::seconds kReconnectMaxDelay{30};

/// Delay of the reconnection task started when `attempts` tasks have run since the last
/// reset: min(2 x attempts, 30) seconds.
[[nodiscard]] constexpr std::chrono::seconds reconnectDelay(int attempts) noexcept {
  auto d = std::chrono::seconds(2LL * (attempts < 0 ? 0 : attempts));
  return d < kReconnectMaxDelay ? d : kReconnectMaxDelay;
}

/// The monitor's state, shared with its reconnection task.
struct BootnodeMonitorState {
  bool wasConnected = false;  // the monitor's own
  std::atomic<int> attempts{0};
  std::atomic<bool> reconnecting{false};
  /// Set when the bootnodes are lost, cleared by a task whose registration succeeded.
  std::atomic<bool> registrationOwed{false};
};

/// What one monitor pass decided (after private-peers mode was found off).
struct MonitorPass {
  bool lost = false;         // log "All bootnodes disconnected!"
  bool established = false;  // log "Bootnode connection established!"
  /// Start a reconnection task with this delay; `attemptNumber` is the new count.
  bool startTask = false;
  std::chrono::seconds delay{0};
  int attemptNumber = 0;
};

/// One pass of the monitor given whether a bootnode is connected now. Updates `state`:
/// resets `attempts` on loss or establishment; when not connected, or connected with a
/// registration owed, and no task runs, marks `reconnecting`, counts the attempt and asks
/// for a task.
/// `droppedSinceLastPass`: every bootnode was disconnected at some moment since the last
/// pass (a loss the pass itself may not see).
MonitorPass monitorStep(BootnodeMonitorState& state, bool connected, bool droppedSinceLastPass = false);

class Node;

/// Sets the node's `bootnodesDropped` when a disconnection leaves it without a bootnode
/// (ordinary nodes; the monitor reads and clears it).
void watchBootnodeDrops(const std::shared_ptr<Node>& node);

}  // namespace quorvane::node
