// Runs of the device-node helper from the installed driver folder: binds and verifications,
// judged by their exit codes alone, and the standard user's probe of the bound driver.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kova/platform/base.h"

namespace kova::updater {

inline constexpr platform::DWORD kDevnodeInstallLimitMs = 360000;
inline constexpr platform::DWORD kDevnodeResumeLimitMs = 60000;
inline constexpr platform::DWORD kDevnodeVerifyLimitMs = 120000;
inline constexpr platform::DWORD kDriverProbeLimitMs = 90000;

// 0 bound and accepted; 1 bound, active after a restart; 2 restart needed; 3 endpoints missing
// or not started; 4 device busy; 5 bind refused; 6 failed or did not complete.
using DevnodeInstallResult = std::int32_t;

DevnodeInstallResult devnodeInstallResultFor(platform::DWORD exitCode);

// `statePath` empty: the helper's default state file.
DevnodeInstallResult runDevnodeInstall(std::u16string_view installDir, std::u16string_view infPath,
                                       std::u16string_view statePath, bool rollback);
DevnodeInstallResult installCurrentDriverPackage(std::u16string_view installDir);
DevnodeInstallResult rebindDriverPackage(std::u16string_view installDir, std::u16string_view packageDir,
                                         std::u16string_view statePath, bool rollback);

// 0 accepted, 1 failed, 2 acceptance deferred (no standard-user token).
int runDevnodeVerify(std::u16string_view installDir, std::u16string_view expectedVersion,
                     std::u16string_view expectedDate, std::u16string_view statePath);

// The installed engine's --driver-probe as the interactive user: 0 passed, 1 failed, 2
// deferred.
int runStandardUserDriverProbe(std::u16string_view installDir);

}  // namespace kova::updater
