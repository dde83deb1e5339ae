// The scan cache: what earlier scans found, so that only new or changed modules are
// probed, and the quarantine of modules whose probe crashed, hung or returned garbage.
// Also the probe marker, one module whose probe never finished, honoured and removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/hosting/scan/plugin_scan_entry.h"

namespace kova {

inline constexpr std::uint64_t kPluginScanCacheLimit = 8388608;
inline constexpr std::uint64_t kScanProbeMarkerLimit = 32768;

// "%LOCALAPPDATA%\KOVA\plugin_scan_cache.json" and "...\scan_probe.marker"; empty when
// the folder does not resolve.
std::u16string pluginScanCachePath();
std::u16string scanProbeMarkerPath();

// The file's text for the entries, each stamped with its module's current fingerprint.
std::string pluginScanCacheText(const std::vector<PluginScanEntry>& entries);
bool writePluginScanCache(const std::vector<PluginScanEntry>& entries);
bool persistPluginScanCache(const std::u16string& path, const std::string& bytes);

// The entries of the cache that are still current, in file order.
std::vector<PluginScanEntry> readPluginScanCache();
// The same for a cache text already read.
std::vector<PluginScanEntry> parsePluginScanCache(const std::string& text);
// Only the entries that `wanted` accepts are checked for freshness and returned, so that a
// question about one module fingerprints only that module.
std::vector<PluginScanEntry> parsePluginScanCache(const std::string& text,
                                                  const std::function<bool(const PluginScanEntry&)>& wanted);
std::vector<PluginScanEntry> readPluginScanCache(const std::function<bool(const PluginScanEntry&)>& wanted);

std::string readScanProbeMarker();

}  // namespace kova
