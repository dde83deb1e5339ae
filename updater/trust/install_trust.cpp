/*
 * Decides whether a folder is the product's real installation, from three sources: the uninstall
 * entry in the registry, the folder's text against Program Files, and a walk of the tree on disk.
 * isInstallLocation settles the location alone; isTrustedInstallDir and isRegisteredInstallDir add
 * the walk of verifyProtectedInstallTree. hasFreshSetupAuthority builds on these for a run that
 * has no registration yet, and also looks at the running executable and the lease in the marker
 * file. Nothing is cached: registry and disk are read anew at each call, so two calls can answer
 * differently.
 */
#include "updater/trust/install_trust.h"

#include <cstring>
#include <vector>

#include "kova/platform/files/file_identity.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/files/nt_files.h"
#include "kova/platform/registry/registry.h"
#include "kova/platform/shell/shell.h"
#include "updater/frame/build_settings.h"
#include "updater/trust/install_paths.h"
#include "updater/privileged_input/privileged_input.h"

namespace kova::updater {

namespace p = kova::platform;
namespace pi = kova::privileged_input;

namespace {

constexpr p::DWORD kLocationBytes = 1040;
constexpr char16_t kMaintenanceCopy[] = u"\\.kova-setup-maintenance\\kova_updater.exe";
constexpr char16_t kMarkerName[] = u"\\.kova-maintenance";

// A folder the shell cannot give is left out, so the list can be empty, and then no path counts as
// below Program Files. In a 32-bit process both identifiers can give the same folder; the callers
// tolerate the duplicate.
std::vector<std::u16string> programFilesRoots() {
    std::vector<std::u16string> roots;
    for (int folder : {p::CSIDL_PROGRAM_FILES, p::CSIDL_PROGRAM_FILESX86}) {
        char16_t path[p::MAX_PATH] = {};
        if (p::SHGetFolderPathW(nullptr, folder, nullptr, p::SHGFP_TYPE_CURRENT, path) == 0 && path[0] != 0)
            roots.emplace_back(path);
    }
    return roots;
}

bool startsWithIgnoringCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Equal to `root`, or below it with a separator right after it.
bool atOrBelow(std::u16string_view path, std::u16string_view root, bool slashToo) {
    if (equalsIgnoringCase(path, root)) return true;
    if (path.size() <= root.size() || !startsWithIgnoringCase(path, root)) return false;
    // With the root "C:\Program Files" (16 units), path[16] of "C:\Program Files (x86)\Kova" is a
    // space and the path is refused, while "C:\Program Files\Kova" has a backslash there. The size
    // test above keeps this index in range.
    const char16_t next = path[root.size()];
    return next == u'\\' || (slashToo && next == u'/');
}

// Step 5.3: the entry by its full path, itself (no link followed), plain and trusted.
bool entryIsTrusted(const std::u16string& path, bool folder) {
    constexpr p::DWORD kReadControl = 0x00020000u;
    // Opening the reparse point itself and reading the attributes again from the handle catches an
    // entry that became a link after it was listed. Backup semantics are what lets CreateFileW
    // open a folder.
    p::HANDLE handle = p::CreateFileW(path.c_str(), kReadControl | p::FILE_READ_ATTRIBUTES,
                                   p::FILE_SHARE_READ | p::FILE_SHARE_WRITE | p::FILE_SHARE_DELETE, nullptr,
                                   p::OPEN_EXISTING,
                                   p::FILE_FLAG_OPEN_REPARSE_POINT | (folder ? p::FILE_FLAG_BACKUP_SEMANTICS : 0u),
                                   nullptr);
    if (handle == p::INVALID_HANDLE_VALUE) return false;
    p::FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool trusted = p::GetFileInformationByHandleEx(handle, p::FileAttributeTagInfo, &tag, sizeof tag) &&
                         (tag.FileAttributes & p::FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                         pi::hasOnlyTrustedWriters(handle);
    p::CloseHandle(handle);
    return trusted;
}

}  // namespace

std::u16string readRegisteredInstallLocation() {
    const std::u16string key =
        std::u16string(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kUninstallKeyName;
    for (p::REGSAM view : {p::KEY_WOW64_64KEY, p::KEY_WOW64_32KEY}) {
        p::HKEY opened = nullptr;
        if (p::RegOpenKeyExW(p::HKEY_LOCAL_MACHINE, key.c_str(), 0, p::KEY_QUERY_VALUE | view, &opened) != 0) continue;
        char16_t buffer[kLocationBytes / 2];
        std::memset(buffer, 0, sizeof buffer);
        p::DWORD type = 0;
        p::DWORD size = kLocationBytes;
        const p::LSTATUS status =
            p::RegQueryValueExW(opened, u"InstallLocation", nullptr, &type, reinterpret_cast<p::BYTE*>(buffer), &size);
        p::RegCloseKey(opened);
        // A value too long for the buffer makes the query return a non-zero status, so it is
        // passed over like a missing one and the next view is tried, instead of a shortened path
        // being used.
        if (status != 0 || type != p::REG_SZ || buffer[0] == 0) continue;
        // Registry strings may be stored without a terminator, so the scan also stops at 1040 / 2
        // = 520 units.
        std::size_t length = 0;
        while (length < kLocationBytes / 2 && buffer[length] != 0) ++length;
        return trimTrailingSeparators(std::u16string_view(buffer, length));
    }
    return {};
}

bool isUnderProgramFiles(std::u16string_view path) {
    for (const std::u16string& root : programFilesRoots()) {
        if (atOrBelow(path, trimTrailingSeparators(root), true)) return true;
    }
    return false;
}

bool verifyProtectedInstallTree(std::u16string_view folder) {
    std::u16string canonical;
    if (!pi::canonicalDirectoryPath(folder, canonical)) return false;

    std::u16string root;
    for (const std::u16string& candidate : programFilesRoots()) {
        std::u16string canonicalRoot;
        if (!pi::canonicalDirectoryPath(trimTrailingSeparators(candidate), canonicalRoot)) continue;
        // Should one root lie inside the other, the longer one wins whatever their order, so that
        // the inner root itself is refused below as well.
        if (atOrBelow(canonical, canonicalRoot, false) && canonicalRoot.size() > root.size()) root = canonicalRoot;
    }
    if (root.empty() || equalsIgnoringCase(canonical, root)) return false;

    // Down from the root one level at a time: each level must canonicalise to itself.
    std::u16string expected = root;
    // For "C:\Program Files\Kova\App" the index starts at 16, skips the separator, takes "Kova"
    // (17 up to 21) and checks "C:\Program Files\Kova", then takes "App" and checks the whole
    // path.
    std::size_t at = root.size();
    while (at < canonical.size()) {
        if (canonical[at] == u'\\') {
            ++at;
            continue;
        }
        std::size_t end = canonical.find(u'\\', at);
        if (end == std::u16string::npos) end = canonical.size();
        if (expected.back() != u'\\') expected += u'\\';
        expected += canonical.substr(at, end - at);
        at = end;
        std::u16string level;
        if (!pi::canonicalDirectoryPath(expected, level) || !equalsIgnoringCase(level, expected)) return false;
    }

    const pi::Directory top = pi::Directory::openAbsolute(folder, pi::loadNativeApi());
    if (top.empty()) return false;
    // Folders still to be listed wait here already opened, so deep nesting costs no call depth.
    // `current` is moved out before its children are pushed, because push_back may reallocate the
    // vector.
    std::vector<pi::Directory> stack{top};
    std::size_t total = 0;
    std::vector<pi::Directory::Entry> entries;
    while (!stack.empty()) {
        const pi::Directory current = std::move(stack.back());
        stack.pop_back();
        if (!current.listEntries(entries, kMaxInstallTreeEntries)) return false;
        const std::u16string base = current.path();
        for (const pi::Directory::Entry& entry : entries) {
            // Counts across the whole tree, whereas the limit given to listEntries covers one
            // call: two folders of 150000 entries each stay below it singly but fail here
            // together.
            if (++total > kMaxInstallTreeEntries) return false;
            if ((entry.attributes & p::FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
            const bool isFolder = (entry.attributes & p::FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (!entryIsTrusted(base + u"\\" + entry.name, isFolder)) return false;
            if (isFolder) {
                pi::Directory child = pi::Directory::openSubdirectory(current, entry.name);
                if (child.empty()) return false;
                stack.push_back(std::move(child));
            }
        }
    }
    return true;
}

// A folder given with trailing separators names the same folder; the grammar refuses them, so
// they go first (a registered location is compared trimmed too).
bool isInstallLocation(std::u16string_view given) {
    const std::u16string folder = trimTrailingSeparators(given);
    if (!pi::isValidAbsolutePath(folder)) return false;
    const std::u16string registered = readRegisteredInstallLocation();
    // A registration, once readable, is decisive: another folder is refused even if it lies below
    // Program Files. That rule is a fallback for when there is none.
    return !registered.empty() ? equalsIgnoringCase(folder, registered) : isUnderProgramFiles(folder);
}

bool isTrustedInstallDir(std::u16string_view given) {
    const std::u16string folder = trimTrailingSeparators(given);
    return isInstallLocation(folder) && verifyProtectedInstallTree(folder);
}

bool isRegisteredInstallDir(std::u16string_view given) {
    const std::u16string folder = trimTrailingSeparators(given);
    const std::u16string registered = readRegisteredInstallLocation();
    return !registered.empty() && equalsIgnoringCase(folder, registered) && verifyProtectedInstallTree(folder);
}

// `folder` must come without trailing separators, as hasFreshSetupAuthority passes it: the
// constant begins with one, and the comparison is of text.
bool isSetupMaintenanceCopy(std::u16string_view folder) {
    const std::u16string running = currentExecutablePath();
    return !running.empty() && equalsIgnoringCase(running, std::u16string(folder) + kMaintenanceCopy);
}

bool readLeaseMode(std::u16string_view markerPath, LeaseMode& mode) {
    std::vector<std::uint8_t> bytes;
    if (!pi::readFileByPath(markerPath, bytes)) return false;
    MaintenanceLease lease;
    if (!parseMaintenanceLease(std::string(bytes.begin(), bytes.end()), lease) || !lease.valid) return false;
    if (lease.mode != LeaseMode::Apply && lease.mode != LeaseMode::Installer) return false;
    mode = lease.mode;
    return true;
}

bool holdsInstallerLease(std::u16string_view folder) {
    LeaseMode mode = LeaseMode::Unknown;
    return readLeaseMode(std::u16string(folder) + kMarkerName, mode) && mode == LeaseMode::Installer;
}

bool hasFreshSetupAuthority(std::u16string_view given, std::uint32_t purpose, bool relocationVerified) {
    const std::u16string folder = trimTrailingSeparators(given);
    if (purpose > kResumeMarkerRelease) return false;
    if (!readRegisteredInstallLocation().empty()) return false;
    // With no registration, as the test above requires, isTrustedInstallDir decides the location
    // by the Program Files rule. The tree walk it makes is the costly part, so the cheaper
    // refusals come first.
    if (!isTrustedInstallDir(folder)) return false;
    if (!isSetupMaintenanceCopy(folder) && !relocationVerified) return false;
    // Purpose 0 needs no marker; 1, 3 and 4 also need a readable lease in Installer mode, and 5
    // was already refused at the start.
    return purpose == kStopSetup || holdsInstallerLease(folder);
}

}  // namespace kova::updater
