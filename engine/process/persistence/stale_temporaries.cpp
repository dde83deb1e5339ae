/*
 * Deletes temporary files that an earlier run left beside the engine's own files. Each listed name
 * is reduced to the target it was made for, and the file goes only if that target is a name the
 * engine owns, the file is regular and its last write came before this run's start.
 * removeStaleTemporaries applies this to the two data folders, each with its own ownership test.
 */
#include "engine/process/persistence/stale_temporaries.h"

#include "engine/process/engine_log.h"
#include "kova/platform/clock.h"
#include "kova/platform/processes/environment.h"
#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

constexpr std::u16string_view kTmp = u".tmp.";

bool isDecimal(std::u16string_view text) {
    if (text.empty()) return false;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}

bool endsWith(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Keeps the sweep out of a folder that is missing or is not itself a directory.
bool isFolderItself(const std::u16string& folder) {
    p::FILE_STATUS_INFO status{};
    return p::GetFileStatusW(folder.c_str(), p::FALSE, &status) && status.type == p::FileType::Directory;
}

}  // namespace

std::u16string_view atomicTemporaryTarget(std::u16string_view name) {
    // From the end: three decimal fields separated by dots, then ".tmp".
    std::u16string_view rest = name;
    // "a.json.tmp.12.34.5" loses ".5", ".34" and ".12" in turn and leaves "a.json.tmp". A field
    // that is empty or not decimal ends the search with an empty result.
    for (int field = 0; field < 3; ++field) {
        const std::size_t dot = rest.rfind(u'.');
        if (dot == std::u16string_view::npos || !isDecimal(rest.substr(dot + 1))) return {};
        rest = rest.substr(0, dot);
    }
    // The dot that ends kTmp went with the last field, so only ".tmp" is compared. A bare
    // ".tmp.1.2.3" gives an empty target, which callers read as no temporary.
    if (!endsWith(rest, kTmp.substr(0, 4))) return {};
    return rest.substr(0, rest.size() - 4);
}

bool isOwnedDataFileName(std::u16string_view name) {
    static constexpr std::u16string_view kOwned[] = {
        u"engine_session.ndjson",  u"engine_session.ndjson.bak",   u"preferred_output.txt",
        u"preferred_output.txt.bak", u"audio_latency.txt",         u"default_endpoint_policy.bin",
        u"default_endpoint_policy.bin.bak", u"plugin_scan_cache.json", u"engine-fault.json",
    };
    for (const std::u16string_view owned : kOwned) {
        if (name == owned) return true;
    }
    return false;
}

bool isOwnedHostedStateFileName(std::u16string_view name) {
    // "chain3.bin.bak" becomes "chain3.bin", then "chain3", then "3". Something must remain after
    // the prefix, so "chain.bin" is refused.
    if (endsWith(name, u".bak")) name.remove_suffix(4);
    if (!endsWith(name, u".bin")) return false;
    name.remove_suffix(4);
    // Both prefixes are five characters long, which the single remove_prefix(5) below relies on.
    if (name.rfind(u"cable", 0) != 0 && name.rfind(u"chain", 0) != 0) return false;
    name.remove_prefix(5);
    if (name.empty()) return false;
    for (const char16_t c : name) {
        const bool allowed = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        if (!allowed) return false;
    }
    return true;
}

std::size_t removeStaleTemporariesIn(const std::u16string& folder, bool (*owns)(std::u16string_view),
                                     std::uint64_t runStart) {
    return removeStaleTemporariesIn(folder, {u"*.tmp.*", atomicTemporaryTarget}, owns, runStart);
}

std::size_t removeStaleTemporariesIn(const std::u16string& folder, const TemporaryNaming& naming,
                                     bool (*owns)(std::u16string_view), std::uint64_t runStart) {
    if (folder.empty() || owns == nullptr || naming.targetOf == nullptr || !isFolderItself(folder)) return 0;
    std::size_t removed = 0;
    p::WIN32_FIND_DATAW entry{};
    const std::u16string pattern = folder + u"\\" + naming.pattern;
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &entry);
    if (find == p::INVALID_HANDLE_VALUE) return 0;
    do {
        const std::u16string_view name(entry.cFileName);
        // Inside do-while, `continue` goes to the FindNextFileW condition, so a skipped entry
        // still moves the listing on.
        if ((entry.dwFileAttributes & (p::FILE_ATTRIBUTE_DIRECTORY | p::FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        // The pattern is only a coarse filter: "x.tmp.old" fits "*.tmp.*" but has no target.
        const std::u16string_view target = naming.targetOf(name);
        if (target.empty() || !owns(target)) continue;
        const std::u16string path = folder + u"\\" + std::u16string(name);
        p::FILE_STATUS_INFO status{};
        if (!p::GetFileStatusW(path.c_str(), p::FALSE, &status) || status.type != p::FileType::Regular) continue;
        // A file written at or after the start may belong to a writer of this run, so equal times
        // are kept too.
        if (status.lastWriteTime >= runStart) continue;
        // A file that cannot be deleted is left out of the count and does not stop the sweep.
        if (p::DeleteFileW(path.c_str())) ++removed;
    } while (p::FindNextFileW(find, &entry));
    p::FindClose(find);
    return removed;
}

// The static is set once and later calls return the same value. A late first call would make
// temporaries written earlier in this run look stale.
std::uint64_t runStartTime() {
    static const std::uint64_t start = [] {
        p::FILETIME now{};
        p::GetSystemTimeAsFileTime(&now);
        return static_cast<std::uint64_t>(p::fileTimeValue(now));
    }();
    return start;
}

std::size_t removeStaleTemporaries(std::uint64_t runStart) {
    bool found = false;
    const std::u16string base = p::environmentVariable(u"LOCALAPPDATA", &found);
    std::size_t removed = 0;
    if (found && !base.empty()) {
        const std::u16string kova = base + u"\\KOVA";
        // The state folder only when reached through a real data folder.
        if (isFolderItself(kova)) {
            removed += removeStaleTemporariesIn(kova, isOwnedDataFileName, runStart);
            removed += removeStaleTemporariesIn(kova + u"\\instr_state", isOwnedHostedStateFileName, runStart);
        }
    }
    logNarrow("[Engine] Removed %llu stale temporary file(s) left beside the engine's files\n",
              static_cast<unsigned long long>(removed));
    return removed;
}

}  // namespace kova
