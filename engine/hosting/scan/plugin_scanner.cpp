/*
 * Keeps the plug-in list current by running one background scan at a time on a worker thread. The
 * worker walks the search folders, applies quarantines, fills in what the cache knows and probes
 * the rest, building its own `discovered` list and copying changes into `entries_` under `mutex_`.
 * Readers get copies of the list and the progress under the same mutex. `running_` admits a single
 * scan and `stop_` asks it to end early. From the moment the list is first shown until the scan
 * ends, `entries_` and `discovered` must keep the same order, since changes are published by
 * index.
 */
#include "engine/hosting/scan/plugin_scanner.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/hosting/scan/plugin_discovery.h"
#include "engine/hosting/scan/plugin_files.h"
#include "engine/hosting/scan/plugin_scan_cache.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/engine_log.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Such an entry is finished: both passes in runScan skip it, including the classes appended to the
// list while a pass is still running.
bool isResolvedClass(const PluginScanEntry& e) {
    return (e.format == "vst3" || e.format == "clap") && e.probed && !e.classUid.empty();
}

// Clearing `probed` matters as much as setting the flag: resolveFromCache accepts only probed
// rows, so a quarantined one can never pass for a usable class.
void markQuarantined(PluginScanEntry& e) {
    e.isInstrument = false;
    e.probed = false;
    e.blacklisted = true;
}

void markQuarantinedModule(PluginScanEntry& e) {
    markQuarantined(e);
    e.classUid.clear();
}

// Starts from a copy of the module's entry, so a name, vendor or category the descriptor leaves
// empty keeps the module's value. The hash of the class UID makes the ids of classes in one module
// differ.
PluginScanEntry classEntry(const PluginScanEntry& module, const ProbeDescriptor& d) {
    PluginScanEntry e = module;
    e.id = module.id + ":" + fnv1a64Hex(d.classUid);
    e.classUid = d.classUid;
    if (!d.name.empty()) e.name = d.name;
    if (!d.vendor.empty()) e.vendor = d.vendor;
    if (module.format == "vst3" && !d.category.empty()) e.category = normaliseVst3Category(d.category);
    e.isInstrument = d.isInstrument;
    e.probed = true;
    return e;
}

// Puts `replacements` in place of position i, the first at i, the others at the end.
void replaceAt(std::vector<PluginScanEntry>& list, std::size_t i, std::vector<PluginScanEntry> replacements) {
    // `replacements` must not be empty, which both callers check first. With [A, B, C], i = 1 and
    // two classes the list becomes [A, B1, C, B2], so A and C keep their indices. The appends may
    // reallocate the list, and any reference into it must be considered dead afterwards.
    list[i] = std::move(replacements.front());
    for (std::size_t k = 1; k < replacements.size(); ++k) list.push_back(std::move(replacements[k]));
}

using CachedByPath = std::map<std::string, std::vector<PluginScanEntry>>;

// The entry at i as the cache knows its module: its probed classes, or the probed module's
// details. False when the cache holds nothing probed for it.
bool resolveFromCache(std::vector<PluginScanEntry>& discovered, std::size_t i, const CachedByPath& cachedByPath) {
    PluginScanEntry& entry = discovered[i];
    // The lookup uses the path exactly as spelled, unlike the quarantine set, which is normalised.
    // A module cached under another spelling is not found here and gets probed.
    const auto group = cachedByPath.find(entry.path);
    if (group == cachedByPath.end() || group->second.empty()) return false;
    std::vector<PluginScanEntry> classes;
    if (entry.format == "vst3" || entry.format == "clap") {
        for (const PluginScanEntry& c : group->second) {
            if (c.probed && !c.classUid.empty()) classes.push_back(c);
        }
    }
    if (!classes.empty()) {
        replaceAt(discovered, i, std::move(classes));
        return true;
    }
    const PluginScanEntry& first = group->second.front();
    // A module whose last probe gave no classes was cached as unprobed, so it ends here and is
    // probed again in every scan.
    if (!first.probed) return false;
    entry.name = first.name;
    entry.vendor = first.vendor;
    entry.category = first.category;
    entry.isInstrument = first.isInstrument;
    entry.probed = true;
    return true;
}

}  // namespace

PluginScanner::PluginScanner() : PluginScanner(ProbeRunSettings{}) {}

// The cached list stays visible until the worker has finished discovery. The result of startScan
// is not needed: if the thread cannot start, the progress record says so and the cached list
// remains.
PluginScanner::PluginScanner(const ProbeRunSettings& probeSettings) : probeSettings_(probeSettings) {
    std::vector<PluginScanEntry> cached = readPluginScanCache();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_ = std::move(cached);
    }
    startScan();
}

PluginScanner::~PluginScanner() {
    stop_.exchange(true);
    // The worker uses this object's members, so it must end before they are destroyed; destroying
    // a joinable std::thread would also terminate the process.
    if (worker_.joinable()) worker_.join();
}

bool PluginScanner::startScan() {
    bool expected = false;
    // The exchange lets exactly one of several simultaneous callers through. From here on this
    // call owns `worker_` and the progress record.
    if (!running_.compare_exchange_strong(expected, true)) return false;
    stop_.store(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.fraction = -1.0f;
        progress_.current.clear();
        progress_.done = false;
        progress_.scanned = 0;
    }
    // The previous worker has cleared `running_` as its last act but is still joinable, and
    // assigning over a joinable std::thread terminates the process. The wait is therefore short.
    if (worker_.joinable()) worker_.join();
    try {
        worker_ = std::thread(&PluginScanner::runWorker, this);
    } catch (...) {
        // `running_` has to be released here, since no worker exists to do it; otherwise every
        // later scan would be refused.
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.fraction = 1.0f;
        progress_.current = "Plugin scan could not start";
        progress_.done = true;
        running_.store(false);
        return false;
    }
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

void PluginScanner::runWorker() {
    // An exception leaving a thread's function would terminate the process, so a failed scan ends
    // as a progress message instead.
    try {
        runScan();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.fraction = 1.0f;
        progress_.current = "Plugin scan failed";
        progress_.done = true;
    }
    // Cleared last, after `done` is set. A caller that sees `done` and calls startScan at once may
    // therefore still be refused for a moment.
    running_.store(false);
}

void PluginScanner::publishScanEntry(std::size_t index, const std::vector<PluginScanEntry>& discovered) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the one changed position, then the loop below appends what the scan added at the
    // end. If a module at 0 in a list of three turns into two classes, the first goes to index 0
    // and the second to index 3.
    if (index < entries_.size() && index < discovered.size()) entries_[index] = discovered[index];
    while (entries_.size() < discovered.size()) entries_.push_back(discovered[entries_.size()]);
}

// Call it while `entry` still refers into the list, that is, before any replaceAt. It only changes
// the scan's own data; the caller publishes the entry and records that a quarantine must be saved.
void PluginScanner::quarantineModule(PluginScanEntry& entry, const char* reason, std::uint32_t exitCode,
                                     std::set<std::string>& blacklist) {
    logWide(u"[PluginScanner] child probe %hs \u2014 quarantining: %hs (exit=0x%08x)\n", reason, entry.path.c_str(),
            exitCode);
    markQuarantinedModule(entry);
    blacklist.insert(normalisePluginPath(entry.path));
}

void PluginScanner::runScan() {
    std::vector<PluginScanEntry> discovered;
    // Normalised paths: a marker or cache entry in another spelling names the same module.
    std::set<std::string> blacklist;
    CachedByPath cachedByPath;
    bool probesAllowed = true;
    bool quarantineChanged = false;

    const std::vector<std::u16string> vst3Roots = vst3SearchRoots();
    const std::vector<std::u16string> clapRoots = clapSearchRoots();
    for (const std::u16string& root : vst3Roots) {
        if (stop_.load()) break;
        {
            // The lock ends before discovery starts, because discovery is handed the same
            // non-recursive mutex along with the progress record.
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.current = wideToUtf8(root);
        }
        discoverVst3Modules(root, discovered, progress_, mutex_, stop_);
    }
    for (const std::u16string& root : clapRoots) {
        if (stop_.load()) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            progress_.current = wideToUtf8(root);
        }
        discoverClapModules(root, discovered, progress_, mutex_, stop_);
    }

    // A stop during discovery skips all of this, leaving the marker, the cache file and the
    // visible list as they were.
    if (!stop_.load()) {
        // The marker's verdict moves into the cache before the marker goes.
        const std::string marker = readScanProbeMarker();
        if (!marker.empty()) {
            blacklist.insert(normalisePluginPath(marker));
            logWide(u"[PluginScanner] migrating prior probe crash quarantine: %hs\n", marker.c_str());
        }
        // Entries whose module has changed are already filtered out, so such a module has no row
        // here, not even an old quarantine, and will be probed.
        std::vector<PluginScanEntry> cached = readPluginScanCache();
        bool migrated = true;
        if (!marker.empty()) {
            const std::string wanted = normalisePluginPath(marker);
            bool matched = false;
            for (PluginScanEntry& e : cached) {
                if (normalisePluginPath(e.path) != wanted) continue;
                markQuarantined(e);
                matched = true;
            }
            if (!matched) {
                // The cache has no row to carry the verdict, so the discovered module supplies
                // one.
                for (const PluginScanEntry& d : discovered) {
                    if (normalisePluginPath(d.path) != wanted) continue;
                    PluginScanEntry copy = d;
                    markQuarantined(copy);
                    cached.push_back(std::move(copy));
                    break;
                }
            }
            migrated = writePluginScanCache(cached);
        }
        if (migrated) {
            const std::u16string markerPath = scanProbeMarkerPath();
            if (!markerPath.empty()) p::DeleteFileW(markerPath.c_str());
        } else {
            // The marker is still the only lasting record of that verdict, so it stays on disk and
            // no module is probed in this scan.
            probesAllowed = false;
            logWide(u"[PluginScanner] Retaining probe marker until blacklist cache persistence succeeds; module "
                    u"probes deferred\n");
        }

        for (const PluginScanEntry& e : cached) {
            if (e.blacklisted && !e.path.empty()) blacklist.insert(normalisePluginPath(e.path));
            cachedByPath[e.path].push_back(e);
        }
        for (PluginScanEntry& d : discovered) {
            if (blacklist.count(normalisePluginPath(d.path)) != 0) markQuarantinedModule(d);
        }
        // What the cache knows goes into the list before the list is shown: while the scan
        // runs, a module it already knows is listed with its classes, never as unprobed.
        for (std::size_t i = 0; probesAllowed && i < discovered.size(); ++i) {
            if (isResolvedClass(discovered[i]) || discovered[i].blacklisted) continue;
            resolveFromCache(discovered, i, cachedByPath);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // From here `entries_` matches `discovered` index for index, which publishScanEntry
            // relies on.
            entries_ = discovered;
            if (probesAllowed && !discovered.empty()) progress_.fraction = 0.0f;
        }

        float lastFraction = 0.0f;
        bool setupFailureLogged = false;
        for (std::size_t i = 0; probesAllowed && i < discovered.size() && !stop_.load(); ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const float f = static_cast<float>(i) / static_cast<float>(discovered.size());
                // The list grows while it is walked, so the plain ratio can fall. With 4 modules,
                // i = 2 gives 0.5; if that module becomes 5 classes, the size is 8 and i = 3 gives
                // 0.375. The maximum keeps the bar at 0.5.
                lastFraction = std::max(lastFraction, f);
                progress_.fraction = lastFraction;
                progress_.current = discovered[i].name;
                ++progress_.scanned;
            }
            PluginScanEntry& entry = discovered[i];
            if (isResolvedClass(entry)) continue;
            if (entry.blacklisted) {
                logWide(u"[PluginScanner] skipping blacklisted module: %hs\n", entry.path.c_str());
                continue;
            }
            // Modules with cached classes were expanded in the pass above. What succeeds here is a
            // module cached as probed without any class, whose details are taken again instead of
            // running a probe.
            if (resolveFromCache(discovered, i, cachedByPath)) {
                publishScanEntry(i, discovered);
                continue;
            }
            const ModuleProbeResult result = probePluginModule(entry.format, entry.path, &stop_, probeSettings_);
            // The module has not been judged, so its entry stays unprobed and is not quarantined.
            if (result.outcome == ProbeOutcome::Cancelled) break;
            // A probe that never ran is the machine's fault, not the module's: said once a scan,
            // so that a list of unprobed modules is never silent.
            if (!result.setupCall.empty() && !setupFailureLogged) {
                setupFailureLogged = true;
                logWide(u"[PluginScanner] cannot start a probe child for %hs: %hs failed (Win32 error %u)\n",
                        entry.path.c_str(), result.setupCall.c_str(), static_cast<unsigned>(result.setupError));
            }
            switch (result.outcome) {
                case ProbeOutcome::ClassesFound:
                    if (!result.descriptors.empty()) {
                        std::vector<PluginScanEntry> classes;
                        // Each class copies `entry`, so all must be built before replaceAt
                        // overwrites that position. After replaceAt the reference may dangle,
                        // which is why the publishing below goes by index.
                        for (const ProbeDescriptor& d : result.descriptors) classes.push_back(classEntry(entry, d));
                        replaceAt(discovered, i, std::move(classes));
                    }
                    break;
                case ProbeOutcome::TimedOut:
                    quarantineModule(entry, "timeout", result.exitCode, blacklist);
                    quarantineChanged = true;
                    break;
                case ProbeOutcome::Crashed:
                    quarantineModule(entry, "crash", result.exitCode, blacklist);
                    quarantineChanged = true;
                    break;
                case ProbeOutcome::InvalidResult:
                    quarantineModule(entry, "invalid result", result.exitCode, blacklist);
                    quarantineChanged = true;
                    break;
                // The module stays listed as unprobed and unquarantined, so the next scan tries it
                // again.
                default:
                    break;
            }
            publishScanEntry(i, discovered);
        }

        // Only a cancelled scan needs this; a completed one writes its whole list at the end.
        // Writing `discovered` here instead would lose the cached classes of modules the scan did
        // not reach.
        if (stop_.load() && quarantineChanged) {
            // A quarantine found by a cancelled scan is kept; the rest of the cache stays.
            std::vector<PluginScanEntry> merged = readPluginScanCache();
            for (const PluginScanEntry& d : discovered) {
                if (!d.blacklisted) continue;
                const std::string key = normalisePluginPath(d.path);
                bool found = false;
                for (PluginScanEntry& c : merged) {
                    if (normalisePluginPath(c.path) != key) continue;
                    markQuarantinedModule(c);
                    found = true;
                }
                if (!found) merged.push_back(d);
            }
            writePluginScanCache(merged);
        }
    }

    // Read once, so that the visible list and the cache file are either both replaced or both left
    // alone.
    const bool stopped = stop_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped) entries_ = discovered;
        progress_.fraction = 1.0f;
        progress_.current.clear();
        progress_.done = true;
    }
    // Done without the mutex, because fingerprinting every module and writing the file would
    // otherwise block readers of the list. `done` is already true by now, but `running_` holds off
    // a new scan until the write is over.
    if (!stopped) writePluginScanCache(discovered);
}

}  // namespace kova
