#include "engine/process/maintenance_check.h"

#include "engine/process/engine_log.h"

namespace kova {

namespace {

// Asked from the main thread only.
MaintenanceState gLastLogged = MaintenanceState::Free;

}  // namespace

bool isMaintenanceHeldAt(const std::u16string& root, bool logChanges) {
    const MaintenanceVerdict verdict = evaluateMaintenance(root);
    if (!verdict.decided) return false;
    if (logChanges && verdict.state != gLastLogged) {
        gLastLogged = verdict.state;
        if (verdict.state == MaintenanceState::Held) {
            logWide(u"[maintenance] update lease held by pid %lu; engine stands down\n", verdict.ownerPid);
        } else if (verdict.state == MaintenanceState::Abandoned) {
            logWide(u"[maintenance] ignoring abandoned lease: owner pid %lu is gone. An update did not finish "
                    u"cleanly; run a repair to clear it.\n",
                    verdict.ownerPid);
        }
    }
    return verdict.state == MaintenanceState::Held;
}

bool isMaintenanceHeld(bool logChanges) { return isMaintenanceHeldAt(maintenanceRootDirectory(), logChanges); }

void resetMaintenanceLogStateForTesting() { gLastLogged = MaintenanceState::Free; }

}  // namespace kova
