// The one rule by which a writer of the maintenance marker (the store setup, the update helper)
// takes a marker over from an owner that still runs: only from its own original, the process
// that started it and handed its work on. Who holds the marker decides, never its mode word.
#pragma once

#include "common/maintenance_lease.h"

namespace kova {

// True when the lease's owner runs and is this process's parent by id and creation time, and
// was created before this process (an id reused since is another process).
bool leaseHeldByOwnOriginal(const MaintenanceLease& lease);

}  // namespace kova
