// The engine's list of known plug-ins and the background scan that keeps it: discovery,
// the probe marker's verdict moved into the quarantine, unchanged modules taken from the
// scan cache, new or changed ones probed one at a time in a crash-isolated child, every
// change published as it happens, and the cache written at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/scan/plugin_probe.h"
#include "engine/hosting/scan/plugin_scan_entry.h"

namespace kova {

class PluginScanner {
public:
    // Reads the cache as the first list and starts a scan at once.
    PluginScanner();
    // The same with the probe's program and budget given (tests start the engine binary).
    explicit PluginScanner(const ProbeRunSettings& probeSettings);
    // Stops the scan (a running probe is cancelled) and joins the worker.
    ~PluginScanner();
    PluginScanner(const PluginScanner&) = delete;
    PluginScanner& operator=(const PluginScanner&) = delete;

    // False while a scan runs or when its worker cannot start.
    bool startScan();
    std::vector<PluginScanEntry> copyEntries() const;
    PluginScanProgress copyProgress() const;

private:
    void runWorker();
    void runScan();
    void publishScanEntry(std::size_t index, const std::vector<PluginScanEntry>& discovered);
    void quarantineModule(PluginScanEntry& entry, const char* reason, std::uint32_t exitCode,
                          std::set<std::string>& blacklist);

    ProbeRunSettings probeSettings_;
    mutable std::mutex mutex_;
    std::vector<PluginScanEntry> entries_;  // under mutex_
    PluginScanProgress progress_;           // under mutex_
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace kova
