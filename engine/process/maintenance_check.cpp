#include "engine/process/maintenance_check.h"

#include "engine/process/engine_log.h"
#include "kova/platform/registry/registry.h"

namespace kova {

namespace {

// Asked from the main thread only.
MaintenanceState gLastLogged = MaintenanceState::Free;

// The store edition's setup records its depot; its Repair runs the install, which keeps a
// marker it cannot prove a writer's own, while its uninstall clears it.
bool storeEditionInstalled() {
    namespace p = kova::platform;
    p::HKEY key = nullptr;
    if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, u"SOFTWARE\\KOVA\\Steam", 0, p::KEY_WOW64_64KEY | p::KEY_QUERY_VALUE,
                         &key) != 0)
        return false;
    const bool recorded = p::RegQueryValueExW(key, u"InstallDir", nullptr, nullptr, nullptr, nullptr) == 0;
    p::RegCloseKey(key);
    return recorded;
}

// Nobody holds such a marker: a person has to clear it, and needs to know which file and how.
void logMalformedMarker(const std::u16string& root) {
    if (storeEditionInstalled()) {
        logWide(u"[maintenance] the maintenance marker \"%s\" cannot be read; the engine stays stopped until it is "
                u"cleared: uninstall KOVA in Steam and install it again\n",
                maintenanceMarkerPath(root).c_str());
        return;
    }
    logWide(u"[maintenance] the maintenance marker \"%s\" cannot be read; the engine stays stopped until it is "
            u"cleared: open Settings in KOVA and choose Repair, or uninstall KOVA and install it again\n",
            maintenanceMarkerPath(root).c_str());
}

}  // namespace

void explainHeldMaintenance() {
    const std::u16string root = maintenanceRootDirectory();
    const MaintenanceVerdict verdict = evaluateMaintenance(root);
    if (verdict.decided && verdict.state == MaintenanceState::Held && verdict.malformed) logMalformedMarker(root);
}

bool isMaintenanceHeldAt(const std::u16string& root, bool logChanges) {
    const MaintenanceVerdict verdict = evaluateMaintenance(root);
    if (!verdict.decided) return false;
    if (logChanges && verdict.state != gLastLogged) {
        gLastLogged = verdict.state;
        if (verdict.state == MaintenanceState::Held && verdict.malformed) {
            logMalformedMarker(root);
        } else if (verdict.state == MaintenanceState::Held) {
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
