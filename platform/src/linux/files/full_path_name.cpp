// GetFullPathNameW: Windows' normalisation of path text.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "files/drive_paths.h"
#include "kova/platform/files/file_system.h"
#include "kova/platform/text.h"

namespace kova::platform {

namespace {

// Callers cut the result into its first three units, as in "C:\", and the rest, so the fallback
// must have that shape too. It applies when the folder cannot be read or has no Windows path.
std::u16string currentFolder() {
    char buffer[PATH_MAX];
    std::u16string folder;
    if (::getcwd(buffer, sizeof buffer) == nullptr || !detail::windowsPathOfHost(buffer, folder)) return u"C:\\";
    return folder;
}

bool isDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// `prefix` is the part no ".." may climb above ("C:\" or "\\server\share\"); `rest` the
// segments below it, separators already '\'.
std::u16string normalise(const std::u16string& prefix, const std::u16string& rest) {
    std::vector<std::u16string> segments;
    std::size_t start = 0;
    // Noted beforehand because the loop drops empty segments, and with them the trace of a closing
    // separator that the output must keep.
    const bool endsInSeparator = !rest.empty() && rest.back() == u'\\';
    while (start <= rest.size()) {
        std::size_t end = rest.find(u'\\', start);
        if (end == std::u16string::npos) end = rest.size();
        std::u16string segment = rest.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == u".") continue;
        if (segment == u"..") {
            // At the top ".." is dropped without effect: below "C:\", the rest "a\..\..\b" becomes
            // "C:\b".
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        // A segment loses one closing dot, so "a." becomes "a" while "a.." is kept.
        if (segment.size() >= 2 && segment.back() == u'.' && segment[segment.size() - 2] != u'.') segment.pop_back();
        segments.push_back(std::move(segment));
    }
    // The last segment, unless a separator follows it, loses all closing dots and spaces. One made
    // of nothing else disappears: "C:\a\..." gives "C:\a".
    if (!endsInSeparator && !segments.empty()) {
        std::u16string& last = segments.back();
        while (!last.empty() && (last.back() == u'.' || last.back() == u' ')) last.pop_back();
        if (last.empty()) segments.pop_back();
    }
    std::u16string out = prefix;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) out += u'\\';
        out += segments[i];
    }
    if (endsInSeparator && !segments.empty()) out += u'\\';
    return out;
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
    if (filePart != nullptr) *filePart = nullptr;
    if (fileName == nullptr || fileName[0] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::u16string path(fileName, wideLength(fileName));
    std::u16string full;
    // The "\\?\" prefix turns normalisation off: slashes, dots and ".." stay as written.
    if (path.compare(0, 4, u"\\\\?\\") == 0) {
        full = path;
    } else {
        for (char16_t& c : path) {
            if (c == u'/') c = u'\\';
        }
        if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') {
            // \\server\share\rest
            std::size_t server = path.find(u'\\', 2);
            // Finds the separator after the share name. In "\\srv\data\..\x" it is at index 10, so
            // "\\srv\data\" is the fixed prefix and the result is "\\srv\data\x". Without that
            // separator the text is kept as it is.
            std::size_t share = server == std::u16string::npos ? server : path.find(u'\\', server + 1);
            if (share == std::u16string::npos) full = path;
            else full = normalise(path.substr(0, share + 1), path.substr(share + 1));
        } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == u':') {
            std::u16string drive = path.substr(0, 2);
            if (path.size() >= 3 && path[2] == u'\\') {
                full = normalise(drive + u"\\", path.substr(3));
            } else {
                const std::u16string current = currentFolder();
                // A drive without a backslash is relative to the current folder if that lies on
                // the same drive, else to the drive's root. In "C:\work", "c:x" gives "C:\work\x"
                // and "D:x" gives "D:\x". The 0x20 bit makes the letters compare without case.
                const bool same = current.size() >= 2 && (current[0] | 0x20) == (path[0] | 0x20);
                full = same ? normalise(current.substr(0, 3), current.substr(3) + u"\\" + path.substr(2))
                            : normalise(drive + u"\\", path.substr(2));
            }
        } else if (path[0] == u'\\') {
            const std::u16string current = currentFolder();
            full = normalise(current.substr(0, 3), path.substr(1));
        } else {
            const std::u16string current = currentFolder();
            full = normalise(current.substr(0, 3), current.substr(3) + u"\\" + path);
        }
    }
    // A short buffer yields the size needed with the terminator, success the length without it:
    // for "C:\a" that is 5 against 4. The buffer is left untouched here and the file part stays
    // null.
    if (full.size() + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
    std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(char16_t));
    if (filePart != nullptr && !full.empty() && full.back() != u'\\') {
        const std::size_t separator = full.rfind(u'\\');
        *filePart = buffer + (separator == std::u16string::npos ? 0 : separator + 1);
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(full.size());
}

}  // namespace kova::platform
