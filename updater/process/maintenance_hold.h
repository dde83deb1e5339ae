// The maintenance lease as the update helper holds it: the durable marker that keeps the
// engine and the application away from the installation (read by their shared lease reader),
// and the legacy event set beside it. The marker alone carries the lease; the event's
// failures are only logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/maintenance_lease.h"
#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr char16_t kMaintenanceMarkerSddl[] = u"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";
inline constexpr char16_t kMaintenanceEventName[] = u"Global\\KovaAudioEngineMaintenance";
// SYSTEM and Administrators may wait on and set it, Authenticated Users only wait.
inline constexpr char16_t kMaintenanceEventSddl[] =
    u"D:P(A;;0x00100002;;;SY)(A;;0x00100002;;;BA)(A;;0x00100000;;;AU)";

// One per holder, on its stack. Leaving scope while held releases the lease, or only detaches
// from it when an update transaction journal is in the folder (the marker must outlive this
// process until the update is recovered).
struct MaintenanceLeaseHold {
    std::u16string installDir;
    std::u16string markerPath;
    platform::HANDLE event = nullptr;
    bool held = false;
    bool eventSet = false;

    MaintenanceLeaseHold() = default;
    MaintenanceLeaseHold(const MaintenanceLeaseHold&) = delete;
    MaintenanceLeaseHold& operator=(const MaintenanceLeaseHold&) = delete;
    ~MaintenanceLeaseHold();
};

// The marker's bytes: sorted keys, two-space indent, one "\n" at the end.
std::string maintenanceMarkerText(LeaseMode mode, std::uint32_t ownerPid, std::uint64_t ownerStartTime,
                                  std::uint64_t createdAt);
bool writeMaintenanceMarker(std::u16string_view markerPath, LeaseMode mode, bool recordParentAsOwner);
// A marker that does not parse while no writer has it open, or one whose owner is gone, is
// deleted (logged) by the store setup's rule; false when it stays.
bool clearStuckMaintenanceMarker(const std::u16string& markerPath);
// Names a malformed marker that stays, and how a person clears it.
void logKeptMalformedMarker(const std::u16string& markerPath);
bool acquireMaintenanceLease(MaintenanceLeaseHold& hold, std::u16string_view folder, LeaseMode mode,
                             bool allowSameModeTakeover, bool recordParentAsOwner);
bool releaseMaintenanceLease(MaintenanceLeaseHold& hold);
// Gives the hold up, marker untouched: the event handle closes without a reset.
void detachMaintenanceLease(MaintenanceLeaseHold& hold);
// Clears the marker of an owner that is gone, or of a live one of the expected mode on its behalf.
bool resumeMaintenance(std::u16string_view folder, LeaseMode expected);
// The legacy event, created with its descriptor; null (logged) when unavailable.
platform::HANDLE maintenanceEvent();

}  // namespace kova::updater
