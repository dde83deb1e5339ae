// Directory listings with Win32 wildcard rules.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "files/file_system_internal.h"
#include "kova/platform/text.h"

namespace kova::platform {

namespace {

// One name of a listing, with attributes and size as read when the search began; later changes to
// the folder do not reach it.
struct Entry {
    std::u16string name;
    DWORD attributes = 0;
    std::uint64_t size = 0;
};

class FindObject : public detail::KernelObject {
public:
    std::vector<Entry> entries;
    // Index of the entry FindNextFileW hands out next; FindFirstFileW has already given out entry
    // 0 and sets this to 1.
    std::size_t next = 0;
};

// Folds a to z only, so letters outside ASCII match and sort by their exact code unit.
char16_t upperAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Greedy match that remembers the latest star and, on a mismatch, lets it swallow one more unit.
// "a*b" against "axbb": the star first takes nothing, then "x", then "xb", after which the final b
// matches and both texts are used up.
bool matchPlain(std::u16string_view pattern, std::u16string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::u16string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == u'?' || upperAscii(pattern[p]) == upperAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            // Going back to the latest star is enough: whatever an earlier star could swallow, the
            // later one can swallow too. This avoids recursion however many stars the pattern has.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// A trailing ".*" also matches nothing at all ("*.*" lists every name, "a.*" finds "a").
bool matchesWildcard(std::u16string_view pattern, std::u16string_view name) {
    if (matchPlain(pattern, name)) return true;
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*") {
        return matchPlain(pattern.substr(0, pattern.size() - 2), name);
    }
    return false;
}

// Names that differ only in ASCII case compare equal here, and std::sort promises no order between
// such names.
bool lessUpper(const Entry& a, const Entry& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char16_t x, char16_t y) { return upperAscii(x) < upperAscii(y); });
}

DWORD attributesOf(int dirFd, const char* name, std::uint64_t& size) {
    struct stat st {};
    size = 0;
    // An entry that vanished after readdir returned it is still listed, as a plain file of size 0.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FILE_ATTRIBUTE_ARCHIVE;
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // The second fstatat follows the link just to learn whether it leads to a folder. A
        // dangling link fails here and is reported as a bare reparse point; the size of a link
        // stays 0.
        const bool toFolder = ::fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (toFolder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    // READONLY, HIDDEN and SYSTEM as kept with the entry, as GetFileAttributesW reports them.
    const DWORD kept = detail::storedAttributesAt(dirFd, name);
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY | kept;
    size = static_cast<std::uint64_t>(st.st_size);
    return FILE_ATTRIBUTE_ARCHIVE | kept;
}

void fill(const Entry& entry, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof(*data));
    data->dwFileAttributes = entry.attributes;
    // The 64-bit size is split into halves: 0x100000005 gives high 1 and low 5.
    data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(entry.size & 0xFFFFFFFFu);
    // No terminator is copied: the memset above supplies it, and FindFirstFileW drops names of
    // MAX_PATH units or more, so at least one zero remains. Both must hold for the field to stay
    // terminated.
    std::copy(entry.name.begin(), entry.name.end(), data->cFileName);
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// "X:" after an optional "\\?\" prefix.
bool isDriveRoot(std::u16string_view folder) {
    if (folder.size() >= 4 && isSeparator(folder[0]) && isSeparator(folder[1]) && folder[2] == u'?' &&
        isSeparator(folder[3])) {
        folder.remove_prefix(4);
    }
    return folder.size() == 2 && folder[1] == u':';
}

}  // namespace

HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS infoLevel, void* findData, FINDEX_SEARCH_OPS searchOp,
                        void* searchFilter, DWORD additionalFlags) {
    // Filters, flags and other search kinds are refused rather than ignored. Both accepted levels
    // give the same data, since the listing is left to FindFirstFileW.
    if ((infoLevel != FindExInfoStandard && infoLevel != FindExInfoBasic) || searchOp != FindExSearchNameMatch ||
        searchFilter != nullptr || additionalFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return FindFirstFileW(fileName, static_cast<WIN32_FIND_DATAW*>(findData));
}

HANDLE FindFirstFileW(LPCWSTR fileName, WIN32_FIND_DATAW* findData) {
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view path(fileName, wideLength(fileName));
    if (path.size() > detail::kMaxPathUnits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    // Splits after the last separator: "C:\dir\*.txt" gives cut 7, the pattern "*.txt" and, once
    // trailing separators are gone, the folder "C:\dir".
    std::size_t cut = path.size();
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    const std::u16string_view pattern = path.substr(cut);
    std::u16string_view folder = path.substr(0, cut);
    while (!folder.empty() && isSeparator(folder.back())) folder.remove_suffix(1);
    const bool root = isDriveRoot(folder);
    std::u16string folderPath(folder);
    // The loop above also stripped the root's own backslash; without it "C:" would be a
    // drive-relative path instead of the root.
    if (root) folderPath += u'\\';
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string host;
    if (!detail::resolvePath(folderPath.c_str(), host)) return INVALID_HANDLE_VALUE;

    // Must come before the folder is read, or files left behind by a killed delete-on-close holder
    // would show up in the listing.
    detail::reapAbandonedInFolder(host);
    DIR* dir = ::opendir(host.c_str());
    if (dir == nullptr) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : win32ErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    std::vector<Entry> named;
    while (struct dirent* item = ::readdir(dir)) {
        std::string_view hostName(item->d_name);
        if (hostName == "." || hostName == "..") continue;
        Entry entry;
        // Names that are not UTF-8 or do not fit Windows' name field have no Win32 name.
        if (!utf8ToUtf16(hostName, entry.name) || entry.name.size() >= MAX_PATH) continue;
        if (!matchesWildcard(pattern, entry.name)) continue;
        entry.attributes = attributesOf(::dirfd(dir), item->d_name, entry.size);
        named.push_back(std::move(entry));
    }
    ::closedir(dir);
    std::sort(named.begin(), named.end(), lessUpper);
    // A drive root has no dot entries. Elsewhere they are matched against the pattern like other
    // names and put ahead of the sorted ones.
    if (!root) {
        for (const char16_t* dots : {u".", u".."}) {
            if (matchesWildcard(pattern, dots)) find->entries.push_back(Entry{dots, FILE_ATTRIBUTE_DIRECTORY, 0});
        }
    }
    for (Entry& entry : named) find->entries.push_back(std::move(entry));
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    fill(find->entries[0], findData);
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return detail::insertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findData) {
    auto find = detail::lookupHandleAs<FindObject>(findFile);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The position stays at the end, so further calls keep answering ERROR_NO_MORE_FILES.
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fill(find->entries[find->next++], findData);
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    // The typed lookup comes first so that a handle of another kind is refused instead of being
    // removed from the table.
    if (!detail::lookupHandleAs<FindObject>(findFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    detail::removeHandle(findFile);
    return TRUE;
}

}  // namespace kova::platform
