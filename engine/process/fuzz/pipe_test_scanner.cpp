// The fuzzed pipe's plug-in scanner: a catalogue with nothing installed, so that the
// plug-in commands answer without walking folders or starting probe children.
#include "engine/hosting/scan/plugin_scanner.h"

namespace kova {

PluginScanner::PluginScanner() : PluginScanner(ProbeRunSettings{}) {}
PluginScanner::PluginScanner(const ProbeRunSettings& probeSettings) : probeSettings_(probeSettings) {}
PluginScanner::~PluginScanner() = default;

bool PluginScanner::startScan() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return false;
    running_.store(false);
    return true;
}

std::vector<PluginScanEntry> PluginScanner::copyEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

PluginScanProgress PluginScanner::copyProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

}  // namespace kova
