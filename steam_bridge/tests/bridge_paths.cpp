/*
 * Returns the two paths the build defines as strings, one function each.
 */
#include "steam_bridge/tests/bridge_paths.h"

namespace kova::steam::test {

std::string bridgeLibraryPath() { return KOVA_STEAM_BRIDGE_PATH; }
std::string sdkLibraryPath() { return KOVA_STEAM_SDK_PATH; }

}  // namespace kova::steam::test
