// The engine's question to the maintenance readers: may it run now?
#pragma once

#include <string>

#include "common/maintenance_lease.h"

namespace kova {

// True while maintenance is held over this installation (the folder two levels above
// the program). With `logChanges` each change of state is logged once.
bool isMaintenanceHeld(bool logChanges);
// The same over the installation at `root`.
bool isMaintenanceHeldAt(const std::u16string& root, bool logChanges);

// When maintenance is held by a marker that does not parse, a line naming it and what clears it.
void explainHeldMaintenance();

// Test hook: forgets the last logged state.
void resetMaintenanceLogStateForTesting();

}  // namespace kova
