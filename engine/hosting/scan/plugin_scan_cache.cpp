/*
 * Locates, writes and reads the two files kept in the KOVA folder under local app data: the scan
 * cache and the probe marker. On the way out, entries become text, the target folder is created if
 * needed, and the bytes go to the atomic writer. On the way in, a size-limited read feeds the
 * parser. Failure shows as false or as an empty result, and nothing is kept in memory between
 * calls.
 */
#include "engine/hosting/scan/plugin_scan_cache.h"

#include "engine/hosting/scan/plugin_files.h"
#include "engine/process/persistence/atomic_file.h"
#include "engine/process/engine_log.h"
#include "engine/routing/known_folders.h"
#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

std::u16string dataFile(const char16_t* name) {
    const std::u16string local = knownFolderPath(p::FOLDERID_LocalAppData);
    if (local.empty()) return {};
    return local + u"\\KOVA\\" + name;
}

// Tries the deepest folder first and climbs to the parent only when the path is missing. `error`
// has meaning only after a false return; on success it may still hold the code of an attempt that
// was then retried.
bool createFolders(const std::u16string& folder, p::DWORD& error) {
    if (folder.empty()) return true;
    if (p::CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error = p::GetLastError();
    if (error == p::ERROR_ALREADY_EXISTS) {
        // The name may belong to a file, which cannot hold the cache, so only a directory counts.
        p::FILE_STATUS_INFO status{};
        return p::GetFileStatusW(folder.c_str(), p::TRUE, &status) && status.type == p::FileType::Directory;
    }
    if (error != p::ERROR_PATH_NOT_FOUND) return false;
    const std::size_t cut = folder.find_last_of(u"\\/");
    // Stops at the drive: for "C:\x" the cut is 2, and the parent would be just "C:".
    if (cut == std::u16string::npos || cut < 3) return false;
    if (!createFolders(folder.substr(0, cut), error)) return false;
    if (p::CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error = p::GetLastError();
    // Someone else may have created the folder since the first attempt.
    return error == p::ERROR_ALREADY_EXISTS;
}

}  // namespace

std::u16string pluginScanCachePath() { return dataFile(u"plugin_scan_cache.json"); }
std::u16string scanProbeMarkerPath() { return dataFile(u"scan_probe.marker"); }

bool writePluginScanCache(const std::vector<PluginScanEntry>& entries) {
    const std::u16string path = pluginScanCachePath();
    if (path.empty()) return false;
    return persistPluginScanCache(path, pluginScanCacheText(entries));
}

bool persistPluginScanCache(const std::u16string& path, const std::string& bytes) {
    if (path.empty()) return false;
    const std::size_t cut = path.find_last_of(u"\\/");
    p::DWORD error = 0;
    if (cut != std::u16string::npos && !createFolders(path.substr(0, cut), error)) {
        logWide(u"[PluginScanner] Failed to create %ls directory (%d)\n", u"plugin scan cache", static_cast<int>(error));
        return false;
    }
    const FileSpan span{bytes.data(), bytes.size()};
    std::string failure;
    if (!writeFileAtomically(path, &span, 1, &failure)) {
        logWide(u"[PluginScanner] Failed to persist %ls: %hs\n", u"plugin scan cache", failure.c_str());
        return false;
    }
    return true;
}

std::vector<PluginScanEntry> readPluginScanCache() {
    return readPluginScanCache([](const PluginScanEntry&) { return true; });
}

std::vector<PluginScanEntry> readPluginScanCache(const std::function<bool(const PluginScanEntry&)>& wanted) {
    const std::u16string path = pluginScanCachePath();
    std::string text;
    if (path.empty() || !readFileBounded(path, kPluginScanCacheLimit, text)) return {};
    return parsePluginScanCache(text, wanted);
}

std::string readScanProbeMarker() {
    const std::u16string path = scanProbeMarkerPath();
    std::string text;
    if (path.empty() || !readFileBounded(path, kScanProbeMarkerLimit, text)) return {};
    // A marker holding only blanks and line ends becomes empty, which the scanner takes as no
    // marker.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    return text;
}

}  // namespace kova
