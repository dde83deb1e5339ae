/*
 * Answers whether a module is quarantined by comparing its normalised path with the probe marker,
 * then with the blacklisted entries of the scan cache.
 */
#include "engine/hosting/quarantine.h"

#include "engine/hosting/plugin_files.h"
#include "engine/hosting/plugin_scan_cache.h"

namespace kova {

bool isPluginQuarantined(const std::string& modulePath) {
    const std::string wanted = normalisePluginPath(modulePath);
    const std::string marker = readScanProbeMarker();
    // An empty marker names no module and is skipped.
    if (!marker.empty() && normalisePluginPath(marker) == wanted) return true;
    for (const PluginScanEntry& entry : readPluginScanCache()) {
        if (entry.blacklisted && normalisePluginPath(entry.path) == wanted) return true;
    }
    return false;
}

}  // namespace kova
