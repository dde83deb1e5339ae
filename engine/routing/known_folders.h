// A Known Folder's path, for the catalogue and the plug-in discovery.
#pragma once

#include <string>

#include "kova/platform/shell/shell.h"

namespace kova {

// SHGetKnownFolderPath with flags 0 and no token; empty when it fails.
std::u16string knownFolderPath(platform::REFKNOWNFOLDERID id);

}  // namespace kova
