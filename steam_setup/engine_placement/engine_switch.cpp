// The swap of "engine.incoming" in for "engine", under the maintenance marker, keeping the
// previous folder as "engine.old" until the new one is in place.
#include <string>

#include "kova/platform/files/file_system.h"
#include "kova/platform/clock.h"
#include "steam_setup/engine_placement/engine_placement.h"
#include "steam_setup/maintenance_marker.h"
#include "steam_setup/process_stop.h"
#include "steam_setup/protected_folders.h"
#include "steam_setup/setup_log.h"
#include "updater/frame/test_hooks.h"

namespace kova::steam_setup {

namespace p = kova::platform;

namespace {

bool folderExists(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Plain renames within the product folder: they never replace a target and never copy.
bool rename(const std::u16string& from, const std::u16string& to) { return p::MoveFileExW(from.c_str(), to.c_str(), 0) != 0; }

bool attempt(const std::u16string& engine, const std::u16string& old, const std::u16string& staging) {
    // An earlier run that stopped with the engine retired left only "engine.old".
    if (!folderExists(engine) && folderExists(old) && !rename(old, engine)) return false;
    if (!signalEngineStop(engine + u"\\kova_engine.exe") || !removeTree(old)) return false;
    if (folderExists(engine)) {
        if (!rename(engine, old)) {
            logLine(u"could not retire \"%ls\" (error %lu)", engine.c_str(), p::GetLastError());
            return false;
        }
        updater::crashPoint("engine-retired");
    }
    if (rename(staging, engine)) {
        updater::crashPoint("engine-placed");
        return true;
    }
    logLine(u"could not place the engine (error %lu)", p::GetLastError());
    if (folderExists(old)) rename(old, engine);
    return false;
}

}  // namespace

bool swapEngineFolder(const std::u16string& productFolder, const std::u16string& stagingPath) {
    const std::u16string engine = productFolder + u"\\engine";
    const std::u16string old = productFolder + u"\\engine.old";
    bool placed = false;
    for (std::uint32_t i = 0; i < kSwitchAttempts && !placed; ++i) {
        if (i > 0) p::Sleep(kSwitchRetryMs);
        placed = attempt(engine, old, stagingPath);
    }
    // When the last attempt left no engine folder, "engine.old" is the only engine there is: it
    // stays for the next switch to put back.
    if (placed || folderExists(engine)) removeTree(old);
    if (placed) logLine(u"placed the engine at \"%ls\"", engine.c_str());
    return placed;
}

bool switchEngineFolder(const std::u16string& productFolder, const std::u16string& stagingPath) {
    if (!writeMaintenanceMarker(productFolder)) return false;
    const bool placed = swapEngineFolder(productFolder, stagingPath);
    removeMaintenanceMarker(productFolder);
    return placed;
}

}  // namespace kova::steam_setup
