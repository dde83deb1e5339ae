// "getAppIcons": icons from the memory cache, then the disk cache, and the rest rendered.
#include <mutex>
#include <unordered_map>

#include "engine/ipc/transport/text_conversion.h"
#include "engine/process/persistence/json.h"
#include "engine/routing/app_entry.h"
#include "engine/routing/catalogue_replies.h"
#include "engine/routing/icon_cache_file.h"
#include "engine/routing/icon_render.h"
#include "engine/routing/icons_testing.h"
#include "kova/platform/clock.h"
#include "kova/platform/files/file_attributes.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Paths after the 64th in one request are ignored and do not appear in the reply.
constexpr std::size_t kMaxPaths = 64;
constexpr std::size_t kMemoryEntries = 256;
// 30 minutes: how long a failed icon is remembered before the path is tried again.
constexpr std::uint64_t kNegativeMs = 1800000;

// An empty icon records a failure. Size and write time tell whether the executable has changed
// since, while the stamp serves the expiry of failures and the choice of what to evict.
struct IconCacheEntry {
    std::string iconPngBase64;
    std::uint64_t stampMs = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t lastWriteTime = 0;
};

std::uint64_t iconTicks() { return p::GetTickCount64(); }

// The mutex guards `entries`; the clock is atomic because it is read without the lock.
struct IconMemoryCache {
    std::mutex mutex;
    std::unordered_map<std::string, IconCacheEntry> entries;
    std::atomic<std::uint64_t (*)()> clock{&iconTicks};
};

IconMemoryCache& memoryCache() {
    static IconMemoryCache* cache = new IconMemoryCache();  // lives until the process ends
    return *cache;
}

bool endsWithExeNoCase(const std::string& text) {
    if (text.size() < 4) return false;
    std::string tail = text.substr(text.size() - 4);
    for (char& c : tail) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return tail == ".exe";
}

// Takes absolute drive paths to existing .exe files and fills in the wide path and the cache key.
// The minimum of 8 matches the shortest form, "C:\a.exe".
bool acceptPath(const std::string& path, std::u16string& wide, IconFileKey& key) {
    if (path.size() < 8 || path.size() > 4096) return false;
    const char first = path[0];
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/') || !endsWithExeNoCase(path)) {
        return false;
    }
    wide = utf8ToWide(path);
    if (wide.empty()) return false;
    p::WIN32_FILE_ATTRIBUTE_DATA data{};
    // This reads the file's present state, so a replaced executable gets a new key and its old
    // icon no longer matches. A folder whose name ends in .exe is refused.
    if (!p::GetFileAttributesExW(wide.c_str(), p::GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    key.fileSize = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    key.lastWriteTime = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
    return true;
}

}  // namespace

// The lock is held for the lookup and for the store, but not while files are read or icons
// rendered, so a slow render does not block other requests. Two requests may therefore render the
// same path at once; the later store replaces the earlier one.
std::string appIconsReply(const std::vector<std::string>& requested) {
    const std::size_t count = std::min(requested.size(), kMaxPaths);
    struct Slot {
        bool accepted = false;
        bool miss = false;
        std::u16string wide;
        IconFileKey key;
        std::string icon;
    };
    std::vector<Slot> slots(count);
    for (std::size_t i = 0; i < count; ++i) slots[i].accepted = acceptPath(requested[i], slots[i].wide, slots[i].key);

    IconMemoryCache& cache = memoryCache();
    {
        const std::uint64_t now = cache.clock.load()();
        std::lock_guard<std::mutex> guard(cache.mutex);
        for (std::size_t i = 0; i < count; ++i) {
            Slot& s = slots[i];
            if (!s.accepted) continue;
            // The key is the path exactly as requested, so two spellings of one file have separate
            // entries.
            const auto hit = cache.entries.find(requested[i]);
            if (hit != cache.entries.end() && hit->second.fileSize == s.key.fileSize &&
                hit->second.lastWriteTime == s.key.lastWriteTime &&
                (!hit->second.iconPngBase64.empty() || now - hit->second.stampMs < kNegativeMs)) {
                s.icon = hit->second.iconPngBase64;
            } else {
                s.miss = true;
            }
        }
    }

    std::vector<std::size_t> misses;
    for (std::size_t i = 0; i < count; ++i) {
        if (slots[i].miss) misses.push_back(i);
    }
    if (!misses.empty()) {
        const std::u16string dir = iconCacheDir();
        std::vector<std::size_t> toRender;
        std::vector<std::u16string> renderPaths;
        for (std::size_t i : misses) {
            // Without a cache folder the disk is neither read nor written, and the misses go
            // straight to rendering.
            if (!dir.empty()) {
                slots[i].icon = readIconCacheFile(iconCachePath(dir, requested[i]), iconCacheHeader(slots[i].key));
            }
            // `toRender` and `renderPaths` grow together, so rendered[k] belongs to
            // slots[toRender[k]]. If slots 2 and 5 need rendering, rendered[1] goes to slot 5.
            if (slots[i].icon.empty()) {
                toRender.push_back(i);
                renderPaths.push_back(slots[i].wide);
            }
        }
        const std::vector<std::string> rendered = renderIconsInParallel(renderPaths);
        for (std::size_t k = 0; k < toRender.size(); ++k) {
            const std::size_t i = toRender[k];
            slots[i].icon = rendered[k];
            // Failures are kept in memory alone; on disk they would outlive the 30 minutes.
            if (!dir.empty() && !slots[i].icon.empty()) {
                writeIconCacheFile(dir, iconCachePath(dir, requested[i]), iconCacheHeader(slots[i].key), slots[i].icon);
            }
        }
        // The clock is read again because rendering takes time; a failure's waiting period starts
        // when the attempt has ended.
        const std::uint64_t now = cache.clock.load()();
        std::lock_guard<std::mutex> guard(cache.mutex);
        // Disk hits are stored as well as rendered icons and failures, so the next request for
        // them needs no file read.
        for (std::size_t i : misses) {
            cache.entries[requested[i]] = IconCacheEntry{slots[i].icon, now, slots[i].key.fileSize, slots[i].key.lastWriteTime};
        }
        // Each round scans the whole map for the smallest stamp. A request adds at most 64
        // entries, so that bounds the rounds; entries of one batch share a stamp, and among equals
        // the first one met goes.
        while (cache.entries.size() > kMemoryEntries) {
            const std::string* oldest = nullptr;
            std::uint64_t oldestStamp = UINT64_MAX;
            for (const auto& [key, entry] : cache.entries) {
                if (entry.stampMs < oldestStamp) {
                    oldest = &key;
                    oldestStamp = entry.stampMs;
                }
            }
            if (!oldest) break;
            // `oldest` points into the element about to be erased, so the key is copied first.
            const std::string evicted = *oldest;
            cache.entries.erase(evicted);
        }
    }

    JsonWriter writer = beginCatalogueReply();
    for (std::size_t i = 0; i < count; ++i) {
        // Refused paths and failed icons are left out, so the caller recognises them by their
        // absence. A path requested twice appears twice.
        if (requested[i].empty() || slots[i].icon.empty()) continue;
        writer.beginObject();
        writer.key("path");
        writer.string(requested[i]);
        writer.key("iconPngBase64");
        writer.string(slots[i].icon);
        writer.out += '}';
        // The closing brace was appended directly to the output, so the writer has to be told that
        // a comma precedes the next object.
        writer.needComma = true;
    }
    return endCatalogueReply(writer);
}

// Null brings back the system clock.
void setIconClockForTesting(std::uint64_t (*clock)()) { memoryCache().clock.store(clock ? clock : &iconTicks); }

std::size_t iconMemoryEntriesForTesting() {
    IconMemoryCache& cache = memoryCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    return cache.entries.size();
}

bool iconMemoryHasForTesting(const std::string& path) {
    IconMemoryCache& cache = memoryCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    return cache.entries.count(path) == 1;
}

// Empties the memory cache but leaves the cache files and a replaced clock as they are.
void resetIconMemoryCacheForTesting() {
    IconMemoryCache& cache = memoryCache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    cache.entries.clear();
}

}  // namespace kova
