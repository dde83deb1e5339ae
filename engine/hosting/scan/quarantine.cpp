#include "engine/hosting/scan/quarantine.h"

#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"

namespace kova {

bool isPluginQuarantined(const std::string& modulePath) {
    const std::string wanted = normalisePluginPath(modulePath);
    const std::string marker = readScanProbeMarker();
    if (!marker.empty() && normalisePluginPath(marker) == wanted) return true;
    // Only quarantines of this module are checked for freshness: the answer is the same as
    // over the whole current cache, without fingerprinting every other module.
    const auto quarantineOfThisModule = [&](const PluginScanEntry& entry) {
        return entry.blacklisted && normalisePluginPath(entry.path) == wanted;
    };
    return !readPluginScanCache(quarantineOfThisModule).empty();
}

}  // namespace kova
