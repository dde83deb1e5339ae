// Where the desktop application finds its installation: the folder of its own executable,
// and the folder of the engine, which the store edition keeps under Program Files.
#pragma once

#include <string>

namespace kova::bridge {

// The folder of the running executable, without a trailing separator; empty when it cannot
// be told.
std::u16string applicationFolder();
// Tests run the client from a program outside the installation: they name the folder the
// application would run from (empty restores the executable's own).
void setApplicationFolderForTesting(std::u16string folder);

// "<Program Files>\KOVA" in a store-managed installation, else the application folder.
std::u16string engineInstallFolder();

// %LOCALAPPDATA%; empty when it is not set.
std::u16string localAppDataFolder();

}  // namespace kova::bridge
