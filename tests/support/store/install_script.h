// The store's install script as it runs the store setup: "install <dir> <build>" elevated after
// the store placed a release, then its has-run value for the release in the 32-bit view; and
// "uninstall" before the store removes the files. Also the machine's keys a row may need.
#pragma once

#include <string>

#include "tests/support/sim_world.h"

namespace kova::test {

struct InstallScriptRun {
    ChildResult setup;
    bool hasRunWritten = false;
};

// Runs `setupProgram install <installDir> <build>` with the administrator's full token; after
// exit 0 writes "KovaAudioDriver<build>v<engineVersion>" (REG_DWORD 1) below
// HKLM\SOFTWARE\KOVA\Steam\InstallScript in the 32-bit view.
InstallScriptRun runStoreInstallScript(const SimWorld& world, const std::string& setupProgram,
                                       const std::string& installDir, unsigned long build,
                                       const std::string& engineVersion);
ChildResult runStoreUninstallScript(const SimWorld& world, const std::string& setupProgram);

// The Visual C++ 2015-2022 x64 runtime's "Installed" value (64-bit view), present or gone.
bool setVcRuntimeInstalled(bool installed);
// The website edition's uninstall entry in the 64-bit or the 32-bit view, present or gone.
bool setWebsiteEditionInstalled(bool installed, bool wow64View);

}  // namespace kova::test
