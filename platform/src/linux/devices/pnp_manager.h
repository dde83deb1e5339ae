// The world's Plug and Play manager as the layer's SetupAPI stand-in uses it: what a bind, a
// property change or a removal does to nodes and their drivers is handed over as one request,
// which a process of its own session carries out whole, so that the death of the process that
// asked neither cuts it in half nor stops it (as Windows' PnP manager binds for its callers).
//
// A request is the lines of one change, written whole (temporary file and rename) into
// "pnp/requests", accepted there by the manager before any of it is made (a caller that dies
// before the manager started has changed nothing), and removed once all of it is made:
//   bind <published name>|<date>|<version>|<service>|<build>, then "target <id>" (the nodes
//       that take the package) and "restart <id>" (the nodes whose driver restarts on it)
//   defer <published name>|<date>|<version>|<service>, then "target <id>": pending at restart
//   restart <id>            a pending package bound, then the node's driver restarted
//   problem <id> <code>     the node stopped with that problem code
//   remove <id>             its driver stopped, the node gone
//   surprise-remove <id>    its driver stopped, the node no longer present
#pragma once

#include <string>
#include <vector>

#include "kova/platform/base.h"

namespace kova::platform::pnp {

// WAIT_OBJECT_0 once no request is pending, WAIT_TIMEOUT when one still is after the time.
DWORD waitNoPendingChanges(DWORD timeoutMs);

}  // namespace kova::platform::pnp

namespace kova::platform::pnp::detail {

// Runs the world's pnp_tool with the words; true when it exits 0.
bool pnpTool(const std::vector<std::string>& words);

// Hands the change to the manager and returns once it is made; false when it could not be
// recorded (nothing was changed then).
bool handToManager(const std::vector<std::string>& lines);

}  // namespace kova::platform::pnp::detail
