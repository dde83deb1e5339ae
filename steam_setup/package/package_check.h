// The staged driver package checked whole against the build the install script named: the
// INF's DriverVer, the three signature gates, the release metadata and the image's marker.
#pragma once

#include <cstdint>
#include <string>

#include "updater/privileged_input/privileged_input.h"

namespace kova::steam_setup {

// 0 verified, 21 the DriverVer is valid but another build, 23 anything else. The folder and
// its five files stay open, shared for reading only, until it returns.
int verifyDepotDriverPackage(const std::u16string& folder, std::uint32_t driverBuild);
// Field 1 (at most 31 characters) and field 2 (at most 127) of [Version] DriverVer, as written.
bool readInfDriverVer(const privileged_input::File& inf, std::u16string& date, std::u16string& version);

// Called once every package file is open, before anything is read; for tests that act while
// the check holds the files.
extern void (*packageFilesHeldObserver)();

}  // namespace kova::steam_setup
