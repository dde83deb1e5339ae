/*
 * Lists installed programs from the registry's uninstall entries and from shortcuts, sorted by
 * name. listInstalledAppsUncached sets up COM, then runs readUninstallEntries on three registry
 * views and scanShortcuts on four folders. Both sources end in addAppEntry, which merges finds
 * with the same id. They share `list` and `idIndex`; the index stores positions in the list, so
 * the list may only grow until the final sort.
 */
#include "engine/routing/installed_apps.h"

#include <algorithm>
#include <cstring>

#include "engine/ipc/transport/text_conversion.h"
#include "engine/routing/known_folders.h"
#include "kova/platform/com.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/shell/shell.h"

namespace kova {

namespace p = kova::platform;

namespace {

// Buffer size in UTF-16 units, terminator included, for expanded variables and shortcut targets.
constexpr p::DWORD kExpandUnits = 520;
constexpr const char16_t* kUninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// `suffix` must be in lower case, since only the text is lowered.
bool endsWithNoCase(const std::u16string& text, const char16_t* suffix) {
    const std::size_t n = std::char_traits<char16_t>::length(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = text[text.size() - n + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != suffix[i]) return false;
    }
    return true;
}

bool isExistingFile(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isExistingFolder(const std::u16string& path) {
    const p::DWORD attributes = p::GetFileAttributesW(path.c_str());
    // The invalid value has all bits set, the directory bit too, so without the first test a
    // missing path would pass for a folder.
    return attributes != p::INVALID_FILE_ATTRIBUTES && (attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::u16string expanded(const std::u16string& text) {
    char16_t buffer[kExpandUnits];
    const p::DWORD n = p::ExpandEnvironmentStringsW(text.c_str(), buffer, kExpandUnits);
    // The count includes the terminator, so 20 means 19 characters. It is 0 on failure and larger
    // than the buffer when the result does not fit; the text then goes back unexpanded.
    if (n >= 1 && n <= kExpandUnits - 1) return std::u16string(buffer, n - 1);
    return text;
}

// Calls `visit` with each entry's full path and find data, "." and ".." left out.
template <class Visit>
void walkFolder(const std::u16string& folder, Visit visit) {
    // `visit` returns true to go on and false to stop; either way the search handle is closed. A
    // folder that cannot be opened is passed over silently.
    p::WIN32_FIND_DATAW data{};
    const std::u16string pattern = folder + u"\\*";
    p::HANDLE find = p::FindFirstFileW(pattern.c_str(), &data);
    if (find == p::INVALID_HANDLE_VALUE) return;
    do {
        const std::u16string name = data.cFileName;
        // In a do-while loop this jumps to the condition, so the search still moves on to the next
        // entry.
        if (name == u"." || name == u"..") continue;
        if (!visit(folder + u"\\" + name, name, data)) break;
    } while (p::FindNextFileW(find, &data));
    p::FindClose(find);
}

// Ignores the case of A to Z and compares other bytes as unsigned, so UTF-8 letters beyond ASCII
// sort after the ASCII ones. If one name begins with the other, the shorter comes first: "Foo"
// before "Foo 2".
int compareNames(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Asks for the size first, then for the data. A missing, empty or non-string value gives an empty
// string, and so does one that has grown between the two calls, because the second call then
// fails.
std::u16string readRegString(p::HKEY key, const char16_t* valueName) {
    p::DWORD type = 0, size = 0;
    if (p::RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) != p::ERROR_SUCCESS) return {};
    if ((type != p::REG_SZ && type != p::REG_EXPAND_SZ) || size == 0) return {};
    // Sizes are in bytes: 10 bytes are 5 units, for instance four characters and a terminator.
    std::u16string value(size / 2, u'\0');
    p::DWORD read = static_cast<p::DWORD>(value.size() * 2);
    if (value.empty() ||
        p::RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<p::BYTE*>(value.data()), &read) !=
            p::ERROR_SUCCESS) {
        return {};
    }
    // Registry strings may be stored with or without a terminator, so the length is cut to what
    // was read and trailing nulls are dropped. Left in, they would defeat the suffix tests on the
    // path.
    value.resize(std::min<std::size_t>(value.size(), read / 2));
    while (!value.empty() && value.back() == u'\0') value.pop_back();
    return type == p::REG_EXPAND_SZ ? expanded(value) : value;
}

// Searches the folder and two levels below for the .exe that best fits the name tokens. The caller
// starts `bestScore` at -1, so the first ordinary program is taken even when no token matches.
// Budget and best find are references, shared by the whole recursion.
void scanFolderForExe(const std::u16string& folder, int depth, const std::vector<std::u16string>& tokens,
                      int& budget, std::u16string& bestPath, int& bestScore, std::uint64_t& bestSize) {
    if (depth > 2 || budget < 1) return;
    walkFolder(folder, [&](const std::u16string& path, const std::u16string& name, const p::WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) {
            scanFolderForExe(path, depth + 1, tokens, budget, bestPath, bestScore, bestSize);
            // Once the budget is used up in a subfolder, the folders above stop as well.
            return budget >= 1;
        }
        // A file named just ".exe" would leave an empty stem, which is found in any token and
        // would score as a match.
        if (name.size() < 5 || !endsWithNoCase(name, u".exe")) return true;
        // Each .exe costs one unit, including those rejected below. From 64, the 65th brings the
        // budget to -1 and ends the scan, which bounds the work in huge folders.
        if (--budget < 0) return false;
        if (classifyNonAppExe(path) != 0) return true;
        std::u16string stem = name.substr(0, name.size() - 4);
        for (char16_t& c : stem) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        int score = 0;
        for (const std::u16string& token : tokens) {
            // Either may contain the other: token "foo" fits fooedit.exe, and stem "edit" fits
            // token "editor". Tokens under three characters match too easily and are ignored.
            if (token.size() >= 3 && (stem.find(token) != std::u16string::npos || token.find(stem) != std::u16string::npos)) {
                score = 1;
            }
        }
        const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        // A name match beats any size; between equal scores the larger file wins, and on a full
        // tie the one found first stays.
        if (score > bestScore || (score == bestScore && size > bestSize)) {
            bestPath = path;
            bestScore = score;
            bestSize = size;
        }
        return true;
    });
}

// Adds the program, or merges it into the entry that has the same id. When merging, the stored
// path stays and only the name may change.
void addAppEntry(const std::u16string& exePath, const std::u16string& displayName, std::vector<AppEntry>& list,
                 AppIdIndex& idIndex) {
    std::string id = canonicalAppId(exePath);
    const std::string name = wideToUtf8(displayName);
    const auto known = idIndex.find(id);
    if (known != idIndex.end()) {
        std::string& stored = list[known->second].name;
        // The shorter non-empty name wins, and the smaller one at equal length, so the outcome
        // does not depend on the order of the finds. "Foo" replaces "Foo 2.1 (x64)".
        if (!name.empty() &&
            (stored.empty() || name.size() < stored.size() || (name.size() == stored.size() && name < stored))) {
            stored = name;
        }
        return;
    }
    AppEntry entry;
    entry.id = id;
    entry.name = name;
    entry.exePath = wideToUtf8(exePath);
    entry.kind = kAppKindInstalled;
    // The size before push_back is the position the new entry will get, so this has to come first.
    // The id was copied into the entry above and can be moved here.
    idIndex.emplace(std::move(id), list.size());
    list.push_back(std::move(entry));
}

// `view` selects the 64-bit or 32-bit registry view and is used for the subkeys too. A key that
// cannot be opened adds nothing.
void readUninstallEntries(p::HKEY root, p::REGSAM view, std::vector<AppEntry>& list, AppIdIndex& idIndex) {
    p::HKEY uninstall = nullptr;
    if (p::RegOpenKeyExW(root, kUninstallKey, 0, p::KEY_READ | view, &uninstall) != p::ERROR_SUCCESS) return;
    for (p::DWORD index = 0;; ++index) {
        char16_t name[256];
        // The call replaces this with the name's length, so it is set afresh for each key. Key
        // names have at most 255 characters, which leaves room for the terminator.
        p::DWORD units = 256;
        const p::LSTATUS status = p::RegEnumKeyExW(uninstall, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<p::LSTATUS>(p::ERROR_NO_MORE_ITEMS)) break;
        // One unreadable entry is skipped; only the end of the keys ends the loop.
        if (status != p::ERROR_SUCCESS) continue;
        p::HKEY entry = nullptr;
        if (p::RegOpenKeyExW(uninstall, name, 0, p::KEY_READ | view, &entry) != p::ERROR_SUCCESS) continue;
        const std::u16string displayName = readRegString(entry, u"DisplayName");
        // The flag counts only as a four-byte DWORD of value 1; a missing value or another type
        // leaves the entry listed.
        p::DWORD type = 0, component = 0, size = sizeof component;
        const bool systemComponent =
            p::RegQueryValueExW(entry, u"SystemComponent", nullptr, &type, reinterpret_cast<p::BYTE*>(&component),
                                &size) == p::ERROR_SUCCESS &&
            type == p::REG_DWORD && size == 4 && component == 1;
        // Entries without a name, system components, updates and entries that belong to a parent
        // are not programs of their own.
        if (displayName.empty() || systemComponent || isUpdateOrHotfix(displayName) ||
            !readRegString(entry, u"ParentKeyName").empty()) {
            p::RegCloseKey(entry);
            continue;
        }
        std::u16string iconExe = parseDisplayIcon(readRegString(entry, u"DisplayIcon"));
        if (!iconExe.empty() && !isExistingFile(iconExe)) iconExe.clear();
        const std::u16string installLocation = readRegString(entry, u"InstallLocation");
        std::u16string fallback, candidate, result;
        // An ordinary program named by the icon is taken directly. A doubtful one such as
        // setup.exe is kept as a fallback, and a hard match such as unins000.exe is dropped.
        if (!iconExe.empty()) {
            const int kind = classifyNonAppExe(iconExe);
            if (kind == 0) candidate = iconExe;
            else if (kind == 1) fallback = iconExe;
        }
        // The install folder is searched only when the icon gave no ordinary program, which spares
        // most of the disk work where it did.
        if (candidate.empty()) {
            if (!installLocation.empty() && isExistingFolder(installLocation)) {
                int budget = 64, bestScore = -1;
                std::uint64_t bestSize = 0;
                scanFolderForExe(installLocation, 0, tokenizeName(displayName), budget, candidate, bestScore, bestSize);
            }
            // With nothing better found, the fallback is listed; it is empty if there was none,
            // and then the entry is left out.
            if (candidate.empty()) result = fallback;
        }
        if (!candidate.empty()) {
            // The candidate is checked once more just before use; if it no longer exists, the
            // fallback takes its place.
            result = classifyNonAppExe(candidate) == 0 && isExistingFile(candidate) ? candidate : fallback;
        }
        p::RegCloseKey(entry);
        if (!result.empty()) addAppEntry(result, displayName, list, idIndex);
    }
    p::RegCloseKey(uninstall);
}

// COM must be initialised on the calling thread. Returns an empty string if the link cannot be
// read or leads to something other than an .exe.
std::u16string resolveShortcutTarget(const std::u16string& linkPath) {
    p::ComPtr<p::IShellLinkW> link;
    if (p::FAILED(p::CoCreateInstance(p::CLSID_ShellLink, nullptr, p::CLSCTX_INPROC_SERVER, p::IID_IShellLinkW,
                                      reinterpret_cast<void**>(link.put())))) {
        return {};
    }
    p::ComPtr<p::IPersistFile> file;
    // IPersistFile is a second interface of the same object, so loading the file through it fills
    // `link`.
    if (p::FAILED(link->QueryInterface(p::IID_IPersistFile, reinterpret_cast<void**>(file.put()))) ||
        p::FAILED(file->Load(linkPath.c_str(), p::STGM_READ))) {
        return {};
    }
    char16_t buffer[kExpandUnits] = {};
    // GetPath reports a link without a file path by a success code other than S_OK, so testing for
    // failure alone would let it through.
    if (link->GetPath(buffer, static_cast<int>(kExpandUnits), nullptr, p::SLGP_RAWPATH) != p::S_OK || !buffer[0]) {
        return {};
    }
    std::u16string path = buffer;
    // The raw path keeps variables such as %ProgramFiles% unexpanded, and the later file check
    // needs the real path.
    if (path.find(u'%') != std::u16string::npos) path = expanded(path);
    return endsWithNoCase(path, u".exe") ? path : std::u16string();
}

// `depth` starts at 0 for the folder itself, so a `maxDepth` of 2 covers it and two levels below.
void scanShortcuts(const std::u16string& folder, int depth, int maxDepth, std::vector<AppEntry>& list,
                   AppIdIndex& idIndex) {
    if (depth > maxDepth) return;
    walkFolder(folder, [&](const std::u16string& path, const std::u16string& name, const p::WIN32_FIND_DATAW& data) {
        if (data.dwFileAttributes & p::FILE_ATTRIBUTE_DIRECTORY) {
            scanShortcuts(path, depth + 1, maxDepth, list, idIndex);
            return true;
        }
        if (name.size() < 5 || !endsWithNoCase(name, u".lnk")) return true;
        const std::u16string target = resolveShortcutTarget(path);
        // Doubtful names are refused here along with the hard ones; a shortcut has no fallback.
        // The target must still exist, since shortcuts often outlive their programs.
        if (!target.empty() && classifyNonAppExe(target) == 0 && isExistingFile(target)) {
            // The shortcut's own name becomes the program's: "Foo.lnk" gives "Foo".
            addAppEntry(target, name.substr(0, name.size() - 4), list, idIndex);
        }
        return true;
    });
}

std::vector<AppEntry> listInstalledAppsUncached() {
    std::vector<AppEntry> list;
    const p::HRESULT hr = p::CoInitializeEx(nullptr, p::COINIT_MULTITHREADED | p::COINIT_DISABLE_OLE1DDE);
    // A thread already in another COM mode can go on. Other failures return an empty list, which
    // the cache does not let replace a filled one on a refresh.
    if (p::FAILED(hr) && hr != p::RPC_E_CHANGED_MODE) return list;
    AppIdIndex idIndex;
    // 64-bit and 32-bit installers register in separate views of the machine's key, so both are
    // read. The user's key is read once, without a view flag.
    readUninstallEntries(p::HKEY_LOCAL_MACHINE, p::KEY_WOW64_64KEY, list, idIndex);
    readUninstallEntries(p::HKEY_LOCAL_MACHINE, p::KEY_WOW64_32KEY, list, idIndex);
    readUninstallEntries(p::HKEY_CURRENT_USER, 0, list, idIndex);
    const std::pair<const p::KNOWNFOLDERID*, int> folders[] = {
        {&p::FOLDERID_CommonPrograms, 5}, {&p::FOLDERID_Programs, 5}, {&p::FOLDERID_Desktop, 2},
        {&p::FOLDERID_PublicDesktop, 2}};
    for (const auto& [id, maxDepth] : folders) {
        const std::u16string folder = knownFolderPath(*id);
        // A folder whose path cannot be found is skipped and the others are still scanned.
        if (!folder.empty()) scanShortcuts(folder, 0, maxDepth, list, idIndex);
    }
    // Sorting moves the entries, so the positions in `idIndex` are invalid from here on and
    // nothing may be added afterwards.
    std::sort(list.begin(), list.end(), [](const AppEntry& a, const AppEntry& b) { return compareNames(a.name, b.name) < 0; });
    // The shortcut objects were released inside resolveShortcutTarget, as they must be before COM
    // is closed on this thread.
    if (p::SUCCEEDED(hr)) p::CoUninitialize();
    return list;
}

}  // namespace kova
