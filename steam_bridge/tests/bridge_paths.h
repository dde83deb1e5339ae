// Where the build put the bridge library and the SDK stand-in. Only bridge_paths.cpp sees the
// paths, so that the test files compile to the same objects in a clone in another folder.
#pragma once

#include <string>

namespace kova::steam::test {

std::string bridgeLibraryPath();
std::string sdkLibraryPath();

}  // namespace kova::steam::test
