// The installer's six maintenance commands around its own work: stop, stop-setup,
// arm-installer-recovery, resume, verify-driver-resume and remove-driver.
#pragma once

#include <string_view>

#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr platform::DWORD kRemoveDriverLimitMs = 180000;
inline constexpr platform::DWORD kDeviceInUseExitCode = 17;

// The process exit code: 0, 1 (arguments or authority), 2 (refused or failed) or 3 (device in use).
int runMaintenanceCommand(std::u16string_view command, int argc, platform::LPWSTR* argv);

}  // namespace kova::updater
