/*
 * Runs one plug-in scan at a time on a worker thread and publishes its findings under a mutex.
 * startScan claims the scanning flag, resets the progress and hands the worker its own copy of the
 * current source; runScan stores the result and releases the flag. Readers receive copies, and the
 * old entries stay visible until a scan replaces them.
 */
#include "engine/hosting/plugin_scanner.h"

#include <utility>

namespace kova {

namespace {

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

PluginScanSource& testSource() {
    static PluginScanSource source;
    return source;
}

PluginScanSource currentSource() {
    std::lock_guard<std::mutex> lock(sourceMutex());
    if (testSource()) return testSource();
    return [](const std::atomic<bool>&) { return std::vector<PluginScanEntry>{}; };
}

}  // namespace

PluginScanner::PluginScanner() { startScan(); }

PluginScanner::~PluginScanner() {
    // The join waits for the source to return, so a long-running source has to poll cancel.
    cancel_.store(true);
    if (worker_.joinable()) worker_.join();
}

bool PluginScanner::startScan() {
    bool expected = false;
    if (!scanning_.compare_exchange_strong(expected, true)) return false;
    cancel_.store(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = PluginScanProgress{-1.0f, std::string(), false, 0};
    }
    // The last worker has finished but is still joinable, and assigning over a joinable thread
    // would terminate the process.
    if (worker_.joinable()) worker_.join();
    try {
        worker_ = std::thread(&PluginScanner::runScan, this, currentSource());
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_ = PluginScanProgress{};
        scanning_.store(false);
        return false;
    }
    return true;
}

void PluginScanner::runScan(PluginScanSource source) {
    std::vector<PluginScanEntry> found;
    try {
        found = source(cancel_);
    } catch (...) {
        // A source that throws counts as a finished scan that found nothing.
        found.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count is read before the move below empties found.
        progress_.scanned = static_cast<std::uint32_t>(found.size());
        progress_.fraction = 1.0f;
        progress_.current.clear();
        progress_.done = true;
        if (!cancel_.load()) entries_ = std::move(found);
    }
    // Cleared last, so that a new scan cannot have its fresh progress overwritten by this one.
    scanning_.store(false);
}

std::vector<PluginScanEntry> PluginScanner::copyEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

PluginScanProgress PluginScanner::copyProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}

void PluginScanner::setScanSourceForTesting(PluginScanSource source) {
    std::lock_guard<std::mutex> lock(sourceMutex());
    testSource() = std::move(source);
}

}  // namespace kova
