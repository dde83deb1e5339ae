// Finding the product's root device node (hardware id "Root\KovaAudio" in the ROOT
// enumerator), its status, driver identity and started endpoint children. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devnode/devnode_types.h"
#include "kova/platform/devices/device_setup.h"

namespace kova::devnode {

bool hasRootHardwareId(platform::HDEVINFO set, platform::SP_DEVINFO_DATA* element);
bool readInstanceId(platform::HDEVINFO set, platform::SP_DEVINFO_DATA* element, std::u16string& out);
bool readStringProperty(platform::HDEVINFO set, platform::SP_DEVINFO_DATA* element, const platform::DEVPROPKEY& key,
                        std::u16string& out);

LiveRoot findLiveRoot();
bool listPresentRoots(std::vector<std::u16string>& out);
long long countInstalledRoots();
bool pollRootStarted(std::uint32_t timeoutMs, std::uint32_t& problem);

}  // namespace kova::devnode
