/*
 * Locates, reads and replaces the router's small state files in the roaming application data
 * folder. Reads share one helper that tells a missing file from an unreadable one and hand the
 * text to a parser, so a caller gets a whole list or a status other than Loaded. Writes format the
 * full content first and then swap it in by a rename. Paths are built anew on each call, and an
 * empty path stands for an unknown folder.
 */
#include "engine/routing/known_folders.h"
#include "engine/routing/routing_files.h"
#include "engine/process/engine_log.h"
#include "engine/process/persistence/stale_temporaries.h"
#include "engine/routing/icon_cache_file.h"
#include "common/damaged_file.h"
#include "kova/platform/base.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace {

namespace p = kova::platform;

// The whole file when it opens and its size is within `limit`.
RoutingFileStatus readWholeFile(const std::u16string& path, std::size_t limit, std::string& text,
                                std::uint64_t* sizeOut = nullptr) {
    text.clear();
    // An unknown folder must not pass for Absent, which tells the caller that there is no file.
    if (path.empty()) return RoutingFileStatus::Unreadable;
    // Sharing for reading only keeps writers out while the handle is open, so the size and the
    // bytes belong to the same content.
    const p::HANDLE file = p::CreateFileW(path.c_str(), p::GENERIC_READ, p::FILE_SHARE_READ, nullptr, p::OPEN_EXISTING,
                                          p::FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a missing file name counts as Absent. A missing folder gives ERROR_PATH_NOT_FOUND and
    // so ends as Unreadable.
    if (file == p::INVALID_HANDLE_VALUE)
        return p::GetLastError() == p::ERROR_FILE_NOT_FOUND ? RoutingFileStatus::Absent : RoutingFileStatus::Unreadable;
    p::LARGE_INTEGER size{};
    // The limit is tested before the buffer is sized, so an oversized file costs no memory. It is
    // inclusive: with 16777215, a file of exactly that many bytes is read and one byte more
    // refuses.
    bool ok = p::GetFileSizeEx(file, &size) && size.QuadPart >= 0 && static_cast<std::uint64_t>(size.QuadPart) <= limit;
    // Reported even when the size refuses the file, so a caller can tell "too large" from an open
    // that failed, where the caller's own value stays.
    if (sizeOut != nullptr && size.QuadPart > 0) *sizeOut = static_cast<std::uint64_t>(size.QuadPart);
    if (ok && size.QuadPart > 0) {
        text.resize(static_cast<std::size_t>(size.QuadPart));
        p::DWORD read = 0;
        // A short read counts as a failure; part of a file never reaches a parser.
        ok = p::ReadFile(file, text.data(), static_cast<p::DWORD>(text.size()), &read, nullptr) && read == text.size();
    }
    p::CloseHandle(file);
    if (!ok) {
        text.clear();
        return RoutingFileStatus::Unreadable;
    }
    return RoutingFileStatus::Loaded;
}

// The attributes of the name itself, as its folder lists it: a link is not followed,
// wherever it points.
p::DWORD ownAttributes(const std::u16string& path) {
    p::WIN32_FIND_DATAW found{};
    const p::HANDLE listing = p::FindFirstFileW(path.c_str(), &found);
    if (listing == p::INVALID_HANDLE_VALUE) return p::INVALID_FILE_ATTRIBUTES;
    p::FindClose(listing);
    return found.dwFileAttributes;
}

}  // namespace

std::u16string routingDataDirectory() {
    const std::u16string roaming = knownFolderPath(p::FOLDERID_RoamingAppData);
    if (roaming.empty()) return {};
    std::u16string folder = roaming + u"\\KOVA";
    p::CreateDirectoryW(folder.c_str(), nullptr);  // it may exist already
    return folder;
}

std::u16string routingManifestPath() {
    const std::u16string folder = routingDataDirectory();
    return folder.empty() ? folder : folder + u"\\routing_manifest.json";
}

std::u16string pendingClearsPath() {
    const std::u16string folder = routingDataDirectory();
    return folder.empty() ? folder : folder + u"\\routing_clear_pending.json";
}

std::u16string routeIntentsPath() {
    const std::u16string folder = routingDataDirectory();
    return folder.empty() ? folder : folder + u"\\routing_route_intents.json";
}

// The order write, flush, close, rename keeps the old file whole: the name changes hands only
// after the new bytes were flushed. The handle shares nothing, so it must be closed before the
// rename can move the file.
bool writeFileReplacing(const std::u16string& path, const std::string& bytes) {
    const std::u16string temporary = path + u".tmp";
    // CREATE_ALWAYS empties a leftover temporary, and share mode 0 makes a second writer of the
    // same path fail here while the first still holds it.
    const p::HANDLE file =
        p::CreateFileW(temporary.c_str(), p::GENERIC_WRITE, 0, nullptr, p::CREATE_ALWAYS, p::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == p::INVALID_HANDLE_VALUE) return false;
    if (!bytes.empty()) {
        p::DWORD written = 0;
        if (!p::WriteFile(file, bytes.data(), static_cast<p::DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size()) {
            p::CloseHandle(file);
            p::DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // The result is kept rather than acted on at once, because the handle has to be closed in
    // either case before the temporary can be deleted or renamed.
    const bool flushed = p::FlushFileBuffers(file);
    p::CloseHandle(file);
    if (!flushed ||
        !p::MoveFileExW(temporary.c_str(), path.c_str(), p::MOVEFILE_REPLACE_EXISTING | p::MOVEFILE_WRITE_THROUGH)) {
        p::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// "routing_manifest.json.tmp" gives "routing_manifest.json"; a bare ".tmp" has no name in front
// and gives an empty view.
std::u16string_view replacingTemporaryTarget(std::u16string_view name) {
    constexpr std::u16string_view kTmp = u".tmp";
    if (name.size() <= kTmp.size() || name.substr(name.size() - kTmp.size()) != kTmp) return {};
    return name.substr(0, name.size() - kTmp.size());
}

bool isRoutingFileName(std::u16string_view name) {
    return name == u"routing_manifest.json" || name == u"routing_clear_pending.json" ||
           name == u"routing_route_intents.json";
}

// Each folder is handed over with its own name pattern, the function that maps a temporary back to
// its target, and the test for target names. The icon folder is left out when its path is unknown;
// the line is logged even for a count of zero.
std::size_t removeStaleRouterTemporaries(std::uint64_t runStart) {
    std::size_t removed =
        removeStaleTemporariesIn(routingDataDirectory(), {u"*.tmp", replacingTemporaryTarget}, isRoutingFileName, runStart);
    const std::u16string icons = iconCacheDir();
    if (!icons.empty())
        removed += removeStaleTemporariesIn(icons, {u"*.txt.*", iconCacheTemporaryTarget}, isIconCacheFileName, runStart);
    logNarrow("[router] Removed %zu stale temporary file(s) left beside the router's files\n", removed);
    return removed;
}

RoutingFileStatus readRoutingManifest(std::vector<RouteRecord>& out) {
    RoutingFileDamage damage;
    return readRoutingManifest(out, damage);
}

RoutingFileStatus readRoutingManifest(std::vector<RouteRecord>& out, RoutingFileDamage& damage) {
    out.clear();
    damage = {};
    const std::u16string path = routingManifestPath();
    if (path.empty()) return RoutingFileStatus::Unreadable;
    // A folder or a link where the file belongs never reads, whatever is retried.
    const p::DWORD attributes = ownAttributes(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test an absent file would
    // look like a link. The check runs before the open because CreateFileW would follow a link. An
    // entry with both bits, such as a junction, is called a link.
    if (attributes != p::INVALID_FILE_ATTRIBUTES &&
        (attributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        damage = {true, 0, 0, (attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? "a link" : "a folder"};
        return RoutingFileStatus::Unreadable;
    }
    std::string text;
    std::uint64_t size = 0;
    const RoutingFileStatus status = readWholeFile(path, kRoutingManifestMaxBytes, text, &size);
    // Only the size marks damage here: 16777216 bytes is one over the limit. A file within it that
    // failed to open or read leaves `damage` unset, as the failure may pass.
    if (status == RoutingFileStatus::Unreadable && size > kRoutingManifestMaxBytes)
        damage = {true, 0, 0, "larger than 16 MiB (" + std::to_string(size) + " bytes)"};
    if (status != RoutingFileStatus::Loaded) return status;
    return parseRoutingManifest(text, out, damage) ? RoutingFileStatus::Loaded : RoutingFileStatus::Unreadable;
}

std::u16string moveManifestAside() { return kova::moveAsideAsDamaged(routingManifestPath()); }

// Formatting comes before any write, so an invalid record or a passed limit leaves the manifest on
// disk as it was.
bool serializeRoutingManifest(const std::vector<RouteRecord>& records) {
    const std::u16string path = routingManifestPath();
    std::string text;
    if (path.empty() || !formatRoutingManifest(records, text)) return false;
    return writeFileReplacing(path, text);
}

// `out` is emptied at once and the parser replaces it only on success, so it holds records only on
// Loaded.
RoutingFileStatus readRouteIntents(std::vector<RouteRecord>& out) {
    out.clear();
    std::string text;
    const RoutingFileStatus status = readWholeFile(routeIntentsPath(), kRoutingManifestMaxBytes, text);
    if (status != RoutingFileStatus::Loaded) return status;
    return parseRoutingManifest(text, out) ? RoutingFileStatus::Loaded : RoutingFileStatus::Unreadable;
}

bool saveRouteIntents(const std::vector<RouteRecord>& records) {
    const std::u16string path = routeIntentsPath();
    if (path.empty()) return false;
    // A file already gone counts as success, so saving an empty list twice in a row works.
    // GetLastError is read only after a failed delete, with no call in between to overwrite it.
    if (records.empty()) return p::DeleteFileW(path.c_str()) || p::GetLastError() == p::ERROR_FILE_NOT_FOUND;
    std::string text;
    return formatRoutingManifest(records, text) && writeFileReplacing(path, text);
}

RoutingFileStatus loadPendingClears(std::set<std::uint32_t>& out) {
    out.clear();
    std::string text;
    const RoutingFileStatus status = readWholeFile(pendingClearsPath(), kPendingClearsMaxBytes, text);
    if (status != RoutingFileStatus::Loaded) return status;
    return parsePendingClears(text, out) ? RoutingFileStatus::Loaded : RoutingFileStatus::Unreadable;
}

bool savePendingClears(const std::set<std::uint32_t>& cables) {
    const std::u16string path = pendingClearsPath();
    if (path.empty()) return false;
    // The file exists only while at least one clear is open; the last one finished leads to the
    // delete below, where a missing file is again a success.
    if (!cables.empty()) return writeFileReplacing(path, formatPendingClears(cables));
    return p::DeleteFileW(path.c_str()) || p::GetLastError() == p::ERROR_FILE_NOT_FOUND;
}

}  // namespace kova
