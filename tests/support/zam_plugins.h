// zam-plugins' VST3 bundles (Debian's zam-plugins) as real hosting subjects inside a world.
#pragma once

#include <string>
#include <vector>

#include "tests/support/sim_world.h"

namespace kova::test {

// The folder Debian installs them in, and the bundle names found there ("ZamComp.vst3", ...).
constexpr const char* kSystemVst3Dir = "/usr/lib/vst3";
std::vector<std::string> zamVst3Bundles();

// The world's VST3 folder, as a drive path.
constexpr const char* kWorldVst3Dir = "C:\\Program Files\\Common Files\\VST3";

// Copies the named bundles (all of them when `names` is empty) into the world's VST3 folder;
// returns their drive paths in order. Empty when a bundle is missing.
std::vector<std::string> copyZamBundles(const SimWorld& world, const std::vector<std::string>& names = {});

}  // namespace kova::test
