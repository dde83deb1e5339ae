// Whether a folder is the real, protected installation: the update helper decides this before
// it logs, locks, swaps or registers anything there. Every predicate answers false on any
// failure and logs nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/maintenance_lease.h"

namespace kova::updater {

// Why a fresh installer run asks for authority; values above 4 are refused, 2 is unused.
enum SetupAuthorityPurpose : std::uint32_t {
    kStopSetup = 0,
    kArmInstallerRecovery = 1,
    kRecoverInstaller = 3,
    kResumeMarkerRelease = 4,
};

inline constexpr std::size_t kMaxInstallTreeEntries = 200000;

// "InstallLocation" of the uninstall entry, 64-bit view first; empty when no view has a
// usable REG_SZ value.
std::u16string readRegisteredInstallLocation();
bool isUnderProgramFiles(std::u16string_view path);
bool verifyProtectedInstallTree(std::u16string_view folder);
// The registered installation folder (without one, a folder below Program Files), whatever
// its tree holds.
bool isInstallLocation(std::u16string_view folder);
bool isTrustedInstallDir(std::u16string_view folder);
bool isRegisteredInstallDir(std::u16string_view folder);
bool isSetupMaintenanceCopy(std::u16string_view folder);
bool readLeaseMode(std::u16string_view markerPath, LeaseMode& mode);
bool holdsInstallerLease(std::u16string_view folder);
bool hasFreshSetupAuthority(std::u16string_view folder, std::uint32_t purpose, bool relocationVerified);

}  // namespace kova::updater
