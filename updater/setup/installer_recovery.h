// Finishing or undoing a full installer run that Setup recorded in its journal and did not
// complete: forward to the new installation or back to the old one, one journal write per step,
// then the terminal clean-up. Whenever it cannot finish, the marker stays and the recovery task
// stays armed, so the installation waits in maintenance instead of running half installed.
#pragma once

#include <string>
#include <string_view>

#include "kova/platform/base.h"
#include "updater/process/maintenance_hold.h"

namespace kova::updater {

inline constexpr unsigned kInstallerRecoveryKinds = 30;  // driver recovery, marker release, verify, activation value
inline constexpr platform::DWORD kParentWaitMs = 60000;

int recoverInstaller(std::u16string_view installDir, std::u16string_view expectedVersion, std::u16string_view expectedDate,
                     bool relocated, std::u16string_view relocationDir, platform::DWORD parentPid);
bool handOffInstallerRecovery(std::u16string_view installDir);
int keepInstallerRecoveryArmed(MaintenanceLeaseHold& lease, std::u16string_view installDir);
// True when Setup's helper folder is gone.
bool cleanupSetupHelperDir(std::u16string_view installDir);

}  // namespace kova::updater
