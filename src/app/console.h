#pragma once
// The interactive console: line commands on standard input, answers on standard output.
// Commands are matched exactly as typed (no trimming, case matters); "quit" or the end
// of the input ends it. A second thread prints every room message the node queues.

#include <istream>
#include <memory>

namespace quorvane::node {
class Node;
}

namespace quorvane::app {

/// Runs the console on the calling thread until "quit", the end of `in` or a read error
/// (a line over 64 KiB among others). `bootnodeFlag`: the `bnode` flag.
void runConsole(const std::shared_ptr<node::Node>& node, bool bootnodeFlag, std::istream& in);

}  // namespace quorvane::app
