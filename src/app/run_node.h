#pragma once
// RunNode: the start-up routine. It turns the command line and the saved settings into a
// running node and then holds the process in one of four modes: interactive console,
// window, headless or bootnode. It returns when the console ends or `StopRunNode` is
// called (no error, the node closed first), or when start-up fails. "-h" and bad flags end the process
// (status 0 and 2) after printing the list of flags to standard error.
//
// The portal listens on 127.0.0.1:8080; the environment variable QUORVANE_PORTAL_PORT
// gives another port (tests run several nodes side by side).

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane::app {

/// `program`: the name the flag list shows; `args`: the arguments after it.
Status RunNode(const std::string& program, const std::vector<std::string>& args);

/// Ends the hold of the window, headless and bootnode modes; a routine that starts
/// holding later returns at once. The console mode ends only with its input.
void StopRunNode();

/// The portal's port: QUORVANE_PORTAL_PORT when it holds a port number, else 8080.
int portalPort();

/// Ends the process with `status` once standard output has been passed on.
[[noreturn]] void exitProcess(int status);

}  // namespace quorvane::app
