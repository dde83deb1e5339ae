// The process-wide cache of the installed-application list: built on the calling thread
// while empty, afterwards served as it is and refreshed in the background once it is
// five minutes old, one refresh at a time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/engine_log.h"
#include "engine/routing/catalogue_replies.h"
#include "engine/routing/installed_apps.h"
#include "kova/platform/clock.h"

namespace kova {

namespace {

constexpr std::uint64_t kRefreshAgeMs = 300000;

std::uint64_t systemTicks() { return platform::GetTickCount64(); }

// The mutex guards `entries` and `stampMs`. `refreshing` is the claim that admits one background
// refresh at a time, and `idle` wakes those waiting for its end.
struct InstalledAppCache {
    std::mutex mutex;
    std::vector<AppEntry> entries;
    std::uint64_t stampMs = 0;
    std::atomic<bool> refreshing{false};
    std::atomic<std::uint64_t (*)()> clock{&systemTicks};
    std::atomic<unsigned> refreshes{0};
    std::condition_variable idle;
};

InstalledAppCache& cache() {
    static InstalledAppCache* instance = new InstalledAppCache();  // lives until the process ends
    return *instance;
}

std::uint64_t now() { return cache().clock.load()(); }

void refreshInstalledAppCache() {
    InstalledAppCache& c = cache();
    try {
        // The slow listing runs before the lock is taken, so requests go on being served from the
        // old list.
        std::vector<AppEntry> build = listInstalledAppsUncached();
        std::lock_guard<std::mutex> guard(c.mutex);
        // An empty result does not displace a filled list. The stamp is renewed all the same, so
        // the next attempt waits another full period.
        if (!build.empty() || c.entries.empty()) c.entries = std::move(build);
        c.stampMs = now();
    } catch (...) {
        // The stamp stays old here, so the next request starts a new attempt.
        logWide(u"[IPC] Installed-app cache refresh failed; stale cache retained\n");
    }
    // Clearing the flag under the mutex keeps a waiter from missing the notification between
    // testing the flag and going to sleep. It runs after a failure too, or no refresh could start
    // again.
    std::lock_guard<std::mutex> guard(c.mutex);
    c.refreshing.store(false);
    c.idle.notify_all();
}

}  // namespace

// Callers get their own copy, so a refresh can replace the list while they use it.
std::vector<AppEntry> cachedInstalledApps() {
    InstalledAppCache& c = cache();
    const std::uint64_t requestTime = now();
    std::vector<AppEntry> copy;
    std::uint64_t age = 0, stamp = 0;
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        copy = c.entries;
        stamp = c.stampMs;
        age = requestTime - stamp;
    }
    if (!copy.empty()) {
        // The age is tested first, so a fresh list makes no claim; of several callers with an old
        // one, exchange lets a single one through.
        if (age >= kRefreshAgeMs && !c.refreshing.exchange(true)) {
            // A refresh that ended since the copy was taken has renewed the list already.
            bool renewed = false;
            {
                std::lock_guard<std::mutex> guard(c.mutex);
                renewed = c.stampMs != stamp;
                if (renewed) c.refreshing.store(false);
            }
            if (renewed) return copy;
            try {
                // Nothing joins the thread; it can rely on the cache because the instance is not
                // destroyed before the process ends.
                std::thread(refreshInstalledAppCache).detach();
                c.refreshes.fetch_add(1);
            } catch (...) {
                // No thread will clear the flag, so the claim is given back here.
                c.refreshing.store(false);
            }
        }
        return copy;
    }
    // Callers that find the cache empty at the same time each build a list, and the last to finish
    // is stored. An empty list is stored too, so the next call builds again.
    std::vector<AppEntry> build = listInstalledAppsUncached();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.entries = build;
    // The age counts from the request, so the time spent building is part of it.
    c.stampMs = requestTime;
    return build;
}

std::string listInstalledAppsReply() {
    const std::vector<AppEntry> entries = cachedInstalledApps();
    JsonWriter writer = beginCatalogueReply();
    for (const AppEntry& entry : entries) {
        // Exclusions are applied for each reply while the cached list stays whole, so a changed
        // exclusion needs no refresh.
        if (isExcludedApp(utf8ToWide(entry.exePath))) continue;
        writeAppEntry(writer, entry, false);
    }
    return endCatalogueReply(writer);
}

void setInstalledAppClockForTesting(std::uint64_t (*clock)()) { cache().clock.store(clock ? clock : &systemTicks); }

unsigned installedAppRefreshesForTesting() { return cache().refreshes.load(); }

void waitForInstalledAppRefreshForTesting() {
    InstalledAppCache& c = cache();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.idle.wait(lock, [&] { return !c.refreshing.load(); });
}

void resetInstalledAppCacheForTesting() {
    // A refresh still running would fill the list again after the clearing, so it is waited for
    // first.
    waitForInstalledAppRefreshForTesting();
    InstalledAppCache& c = cache();
    std::lock_guard<std::mutex> guard(c.mutex);
    c.entries.clear();
    c.stampMs = 0;
    c.refreshes.store(0);
}

}  // namespace kova
