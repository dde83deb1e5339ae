// The package schema gate: an extracted package holds exactly the top-level names its
// component owns, and a driver package's release manifest agrees with its INF, its signer,
// its files and the marker compiled into its image.
#pragma once

#include <string_view>

namespace kova::updater {

// `component` is "app", "engine" or "driver" (exactly); `version` the component's version in
// the update plan.
bool checkPackageSchema(std::u16string_view component, std::u16string_view stagingDir, std::u16string_view version);

bool checkDriverReleaseMetadata(std::u16string_view stagingDir, std::u16string_view driverVersion);

}  // namespace kova::updater
