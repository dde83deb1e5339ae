// The plug-in catalogue: the list of hosted plug-in classes found on this machine and the
// progress of the scan that finds them. Stand-in until crash-isolated discovery lands: the
// scan runs on a worker thread of its own, as the real one does, and asks a scan source for
// its findings; this world has no plug-in folders, so the default source finds nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kova {

struct PluginScanEntry {
    std::string id;
    std::string classUid;
    std::string name;
    std::string vendor;
    std::string format;  // "vst3" or "clap"
    std::string path;
    std::string category;
    std::string subtitle;
    bool isInstrument = false;
    bool probed = false;
    bool blacklisted = false;
};

struct PluginScanProgress {
    float fraction = 1.0f;  // -1 while a scan starts
    std::string current;
    bool done = true;
    std::uint32_t scanned = 0;
};

// What one scan finds; `cancel` turns true when the scanner is being destroyed.
using PluginScanSource = std::function<std::vector<PluginScanEntry>(const std::atomic<bool>& cancel)>;

class PluginScanner {
public:
    // Starts a background scan at once.
    PluginScanner();
    // Asks the worker to stop and joins it.
    ~PluginScanner();
    PluginScanner(const PluginScanner&) = delete;
    PluginScanner& operator=(const PluginScanner&) = delete;

    // False while a scan runs; otherwise resets the progress and starts a new worker.
    bool startScan();
    std::vector<PluginScanEntry> copyEntries() const;
    PluginScanProgress copyProgress() const;

    // Test seam: the source of every scan started afterwards (null: the default, which
    // finds nothing).
    static void setScanSourceForTesting(PluginScanSource source);

private:
    void runScan(PluginScanSource source);

    mutable std::mutex mutex_;
    std::vector<PluginScanEntry> entries_;  // under mutex_
    PluginScanProgress progress_;           // under mutex_
    std::atomic<bool> scanning_{false};
    std::atomic<bool> cancel_{false};
    std::thread worker_;
};

}  // namespace kova
