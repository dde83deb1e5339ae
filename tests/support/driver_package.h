// Driver package folders as a driver update carries them, made in a stand-in world by
// sim/devnode/make_driver_package.sh: the INF, a signed native image with the release marker,
// the catalogue, the stand-in device-node helper and the release manifest of their digests.
#pragma once

#include <string>

#include "tests/support/sim_world.h"

namespace kova::test {

struct DriverPackageOptions {
    std::string marker;        // the image's marker instead of the release marker
    unsigned long pad = 0;     // zero bytes added to the image
    std::string signer;        // the image's signer instead of the hardware publisher
    bool realHelper = false;   // the real device-node helper and the INF as shipped
};

// Makes the package in the world's folder `windowsFolder` (created); false when the script
// failed.
bool makeDriverPackage(const SimWorld& world, const std::string& windowsFolder, const std::string& version,
                       const std::string& date, const DriverPackageOptions& options = {});

// The same in a host folder (outside any world), to be copied into worlds.
bool makeDriverPackageAt(const std::string& hostFolder, const std::string& version, const std::string& date,
                         const DriverPackageOptions& options = {});

// Seeds the world's device world with the product's started root (pnp_tool seed installed).
bool seedInstalledDevice(const SimWorld& world);

// The lines the stand-in device-node helper logged, one JSON text a line.
std::string devnodeCalls(const SimWorld& world);

// The world's policy/devnode scenario (empty removes it).
void setDevnodeScenario(const SimWorld& world, const std::string& text);

}  // namespace kova::test
