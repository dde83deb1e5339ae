/*
 * Turns folders on disk into provisional plug-in entries. The search-root functions build
 * candidate paths from known folders and drop those that are missing or reach a folder already
 * taken. For one root, a RootWalk recurses between walk and visit, moduleEntry builds an entry for
 * each module met, and append publishes it under the caller's mutex together with the progress.
 * The walk runs on the calling thread and keeps references to the caller's list, progress, mutex
 * and stop flag, so these must outlive the call.
 */
#include "engine/hosting/scan/plugin_discovery.h"

#include "engine/hosting/scan/plugin_files.h"
#include "engine/ipc/transport/text_conversion.h"
#include "engine/routing/known_folders.h"
#include "kova/platform/files/file_status.h"
#include "kova/platform/files/file_system.h"

namespace kova {

namespace p = kova::platform;

namespace {

enum class Format { Vst3, Clap };

// Volume serial and file index together name one folder on disk, however its path is spelled; the
// index alone could repeat on another volume.
struct Identity {
    std::uint64_t volume;
    std::uint64_t index;
};

bool folderIdentity(const std::u16string& path, Identity& identity) {
    p::FILE_STATUS_INFO status{};
    if (!p::GetFileStatusW(path.c_str(), p::TRUE, &status) || status.type != p::FileType::Directory) return false;
    identity = Identity{status.volumeSerial, status.fileIndex};
    return true;
}

// Keeps the order of the candidates: when two paths reach the same folder, the first is kept and
// the later one dropped.
std::vector<std::u16string> existingRoots(const std::vector<std::u16string>& candidates) {
    std::vector<std::u16string> roots;
    std::vector<Identity> seen;
    for (const std::u16string& candidate : candidates) {
        Identity identity{};
        if (candidate.empty() || !folderIdentity(candidate, identity)) continue;
        bool same = false;
        for (const Identity& s : seen) same = same || (s.volume == identity.volume && s.index == identity.index);
        if (same) continue;
        seen.push_back(identity);
        roots.push_back(candidate);
    }
    return roots;
}

std::u16string below(const std::u16string& folder, const char16_t* rest) {
    // An empty folder stays empty so that existingRoots skips it. Joining anyway would give
    // "\VST3", a path at the root of the current drive.
    if (folder.empty()) return {};
    return folder + u"\\" + rest;
}

// Only the name is folded, so the suffix must be passed in lower case.
bool endsWithNoCase(const std::u16string& name, const char16_t* suffix) {
    const std::size_t n = std::char_traits<char16_t>::length(suffix);
    if (name.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = name[name.size() - n + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != suffix[i]) return false;
    }
    return true;
}

// The file name must end in a five-character suffix, ".vst3" or ".clap", which visit checks first;
// the stem is what remains after cutting those five.
PluginScanEntry moduleEntry(Format format, const std::u16string& path, const std::u16string& fileName,
                            bool bundle) {
    PluginScanEntry entry;
    entry.path = wideToUtf8(path);
    entry.format = format == Format::Vst3 ? "vst3" : "clap";
    // The key is made from the normalised path, so spellings that differ in ASCII case or slash
    // direction give the same id, while entry.path keeps the spelling found on disk.
    entry.id = entry.format + ":" + pluginModuleKey(entry.path);
    const std::string stem = wideToUtf8(fileName.substr(0, fileName.size() - 5));
    if (format == Format::Vst3 && bundle) {
        const ModuleInfoSummary info = readVst3ModuleInfo(path);
        // Without a name the whole summary is set aside, vendor and category included, and the
        // file name decides below.
        if (info.found && !info.name.empty()) {
            entry.name = info.name;
            entry.vendor = info.vendor;
            entry.category = info.category;
            entry.isInstrument = info.isInstrument;
            return entry;
        }
    }
    // The vendor stays empty when the stem does not split; category and isInstrument keep their
    // defaults.
    auto [vendor, name] = splitModuleStem(stem);
    entry.vendor = std::move(vendor);
    entry.name = std::move(name);
    return entry;
}

class RootWalk {
public:
    RootWalk(Format format, std::vector<PluginScanEntry>& out, PluginScanProgress& progress, std::mutex& mutex,
             const std::atomic<bool>& stop)
        : format_(format), out_(out), progress_(progress), mutex_(mutex), stop_(stop) {}

    // False ends the walk of the root: stop, or an error other than a folder refused.
    bool walk(const std::u16string& folder) {
        p::WIN32_FIND_DATAW data{};
        const std::u16string pattern = folder + u"\\*";
        p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &data);
        // A folder that refuses access counts as done, so its siblings are still walked; any other
        // error ends the root.
        if (find == p::INVALID_HANDLE_VALUE) return p::GetLastError() == p::ERROR_ACCESS_DENIED;
        std::vector<std::u16string> names;
        do {
            const std::u16string name = data.cFileName;
            if (name != u"." && name != u"..") names.push_back(name);
        } while (p::FindNextFileW(find, &data));
        // The search is closed before any entry is visited, so the recursion does not hold one
        // open handle per level.
        p::FindClose(find);
        for (const std::u16string& name : names) {
            if (stop_.load()) return false;
            if (!visit(folder + u"\\" + name, name)) return false;
        }
        return true;
    }

private:
    bool visit(const std::u16string& path, const std::u16string& name) {
        p::FILE_STATUS_INFO own{};
        p::FILE_STATUS_INFO target{};
        if (!p::GetFileStatusW(path.c_str(), p::FALSE, &own)) return false;
        if (!p::GetFileStatusW(path.c_str(), p::TRUE, &target)) return true;  // a link to nothing
        // The type comes from the link's target, so a module that is itself a link is still
        // listed.
        const bool folder = target.type == p::FileType::Directory;
        const bool file = target.type == p::FileType::Regular;
        if (format_ == Format::Vst3 && (folder || file) && name.size() >= 5 && endsWithNoCase(name, u".vst3")) {
            append(moduleEntry(format_, path, name, folder), name);
            // Returning here keeps the walk out of a bundle; otherwise a ".vst3" binary inside its
            // Contents folder would be listed as a second module.
            return true;
        }
        // CLAP modules are files only: a folder whose name ends in ".clap" is walked like any
        // other folder.
        if (format_ == Format::Clap && file && name.size() >= 5 && endsWithNoCase(name, u".clap")) {
            append(moduleEntry(format_, path, name, false), name);
            return true;
        }
        // Folder links are not followed.
        if (folder && own.type == p::FileType::Directory) return walk(path);
        return true;
    }

    // The entry arrives complete, so the reading of moduleinfo.json happens before the lock is
    // taken. Count and list change under one lock, so a reader holding the mutex sees them agree.
    void append(PluginScanEntry entry, const std::u16string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.current = wideToUtf8(name);
        ++progress_.scanned;
        out_.push_back(std::move(entry));
    }

    Format format_;
    std::vector<PluginScanEntry>& out_;
    PluginScanProgress& progress_;
    std::mutex& mutex_;
    const std::atomic<bool>& stop_;
};

}  // namespace

std::vector<std::u16string> vst3SearchRoots() {
    const std::u16string common = knownFolderPath(p::FOLDERID_ProgramFilesCommon);
    const std::u16string commonX86 = knownFolderPath(p::FOLDERID_ProgramFilesCommonX86);
    const std::u16string local = knownFolderPath(p::FOLDERID_LocalAppData);
    return existingRoots({below(common, u"VST3"), below(commonX86, u"VST3"),
                          below(local, u"Programs\\Common\\VST3")});
}

std::vector<std::u16string> clapSearchRoots() {
    const std::u16string common = knownFolderPath(p::FOLDERID_ProgramFilesCommon);
    const std::u16string local = knownFolderPath(p::FOLDERID_LocalAppData);
    return existingRoots({below(common, u"CLAP"), below(local, u"Programs\\Common\\CLAP")});
}

void discoverVst3Modules(const std::u16string& root, std::vector<PluginScanEntry>& out,
                         PluginScanProgress& progress, std::mutex& mutex, const std::atomic<bool>& stop) {
    // The walk's result is dropped: after a stop or an error, the entries already appended stay in
    // out.
    RootWalk(Format::Vst3, out, progress, mutex, stop).walk(root);
}

void discoverClapModules(const std::u16string& root, std::vector<PluginScanEntry>& out,
                         PluginScanProgress& progress, std::mutex& mutex, const std::atomic<bool>& stop) {
    RootWalk(Format::Clap, out, progress, mutex, stop).walk(root);
}

ModuleInfoSummary readVst3ModuleInfo(const std::u16string& bundlePath) {
    std::u16string file = bundlePath + u"\\Contents\\Resources\\moduleinfo.json";
    p::FILE_STATUS_INFO status{};
    // The second location is tried only when the first has no status. A first file that exists but
    // is too large or unreadable gives an empty summary with found false.
    if (!p::GetFileStatusW(file.c_str(), p::TRUE, &status)) {
        file = bundlePath + u"\\Contents\\moduleinfo.json";
        if (!p::GetFileStatusW(file.c_str(), p::TRUE, &status)) return {};
    }
    std::string text;
    if (!readFileBounded(file, kModuleInfoLimit, text)) return {};
    return parseVst3ModuleInfo(text);
}

}  // namespace kova
