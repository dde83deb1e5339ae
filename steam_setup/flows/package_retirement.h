// Taking the product's packages a staged INF names out of the driver store when no device runs
// them: a failed install's candidate, a pruned build folder's, every build folder's at uninstall.
#pragma once

#include <string>
#include <vector>

namespace kova::steam_setup {

// Every published copy of the INF's exact package, each checked as the product's by the package
// contract (its whole identity, as the device-node helper's removal checks it), except the one
// the device runs; the driver store itself refuses a package a device still uses. An INF that
// is not the product's package names nothing to retire. False when a copy of the product's
// package could not be listed or stays.
bool retireStagedPackages(const std::u16string& stagedInf);

// The names of the staging root's build folders.
std::vector<std::u16string> buildFolderNames(const std::u16string& stagingRoot);
// The packages of every build folder's INF; false when one stays.
bool retireEveryStagedPackage(const std::u16string& stagingRoot);

}  // namespace kova::steam_setup
