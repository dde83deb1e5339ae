// What this copy of the application is, from the store's registry key, the executable's own
// place, the store library's app manifest and the environment the store gives a started game.
#pragma once

#include "app/store/runtime_rules.h"

namespace kova::steam {

// Every field starts false or 0; any exception marks the detection inconsistent and ends it
// with what was found so far.
SteamInstallDetection detectSteamInstall();

}  // namespace kova::steam
